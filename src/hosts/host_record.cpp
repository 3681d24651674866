#include "hosts/host_record.h"

#include "platform/encoding.h"
#include "platform/little_endian.h"

#include <cstring>

namespace velumo {
namespace {

// Each field starts where the one before it ends, so a changed size moves all that follow. The
// static_asserts below stop the build when that shifts a position other programs rely on.
struct Field {
    std::size_t off;
    std::size_t size;
    constexpr std::size_t end() const { return off + size; }
};

// Record image.
constexpr Field kHostId{0, 4};
constexpr Field kHostName{kHostId.end(), 30};
constexpr Field kTel{kHostName.end(), 20};
constexpr Field kMobile{kTel.end(), 14};
constexpr Field kGuid{kMobile.end(), 17};
constexpr Field kEGuid{kGuid.end(), 20};
constexpr Field kHostIp{kEGuid.end(), 16};
constexpr Field kAddrList{kHostIp.end(), 64};
constexpr Field kComputerName{kAddrList.end(), 100};
constexpr Field kWorkGroup{kComputerName.end(), 64};
constexpr Field kFlags{kWorkGroup.end(), 1};
constexpr Field kChangeCount{kFlags.end(), 1};
constexpr Field kState{kChangeCount.end(), 1};
constexpr Field kOnline{kState.end(), 1};
constexpr Field kVerType{kOnline.end(), 1};
constexpr Field kVerMain{kVerType.end(), 1};
constexpr Field kVerSec{kVerMain.end(), 1};
constexpr Field kRemoved{kVerSec.end(), 1};
// Reserved bytes are neither written nor read: they leave as 0, and values received in them are
// lost when a record is encoded again.
constexpr Field kReserved1{kRemoved.end(), 3};
constexpr Field kSource{kReserved1.end(), 1};
constexpr Field kReserved2{kSource.end(), 15};
// The sums can be followed by hand: 4 + 30 + 20 + 14 + 17 + 20 puts the address at 105, and
// another 16 + 64 + 100 puts the work group at 285.
static_assert(kHostIp.off == 105 && kWorkGroup.off == 285 && kFlags.off == 349);
static_assert(kSource.off == 360);
static_assert(kReserved2.end() == kHostRecordSize);

// Item extension.
constexpr Field kReserved3{kHostRecordSize, 4};
constexpr Field kCompany{kReserved3.end(), 128};
constexpr Field kCid{kCompany.end(), 73};
constexpr Field kNiCheng{kCid.end(), 19};
constexpr Field kMultiAddr{kNiCheng.end(), 64};
constexpr Field kMultiFlag{kMultiAddr.end(), 1};
// Seven unused bytes, 665 to 671, which bring the next field to 672.
constexpr Field kReserved4{kMultiFlag.end(), 3 + 4};
constexpr Field kLastSeen{kReserved4.end(), 4};
static_assert(kCompany.off == 380 && kNiCheng.off == 581 && kMultiFlag.off == 664);
static_assert(kLastSeen.off == 672 && kLastSeen.end() == kHostItemSize);

// Sizes count GB18030 bytes with the NUL: the 30-byte name holds 29 ASCII characters but only 14
// two-byte Chinese ones.
void putText(std::uint8_t* image, Field f, const std::string& utf8) {
    copyFixedGb(reinterpret_cast<char*>(image + f.off), f.size, toGb18030(utf8));
}

// The size is passed along because a received field may be full and hold no NUL.
std::string getText(const std::uint8_t* image, Field f) {
    return fromGb18030(readFixed(reinterpret_cast<const char*>(image + f.off), f.size));
}

// Four bytes are written whatever the field's size says, so this suits only fields of size 4.
void putU32(std::uint8_t* image, Field f, std::uint32_t v) { le::putU32(image + f.off, v); }

std::uint32_t getU32(const std::uint8_t* image, Field f) { return le::getU32(image + f.off); }

// Writes the record part; the buffer must be zero-filled.
void writeRecord(std::uint8_t* image, const HostRecord& r) {
    // Only named fields are set. Anything left in the reserved gaps would go out with the image,
    // hence the demand for a zeroed buffer.
    putU32(image, kHostId, r.dwHostId);
    putText(image, kHostName, r.cHostName);
    putText(image, kTel, r.cTel);
    putText(image, kMobile, r.cMobile);
    putText(image, kGuid, r.cGuid);
    putText(image, kEGuid, r.eGuid);
    putText(image, kHostIp, r.cHostIp);
    putText(image, kAddrList, r.cAddrList);
    putText(image, kComputerName, r.cComputerName);
    putText(image, kWorkGroup, r.cWorkGroup);
    image[kFlags.off] = r.bFlags;
    image[kChangeCount.off] = r.bChangeCount;
    image[kState.off] = r.bState;
    image[kOnline.off] = r.bOnlineFlag;
    image[kVerType.off] = r.bVerType;
    image[kVerMain.off] = r.bVerMain;
    image[kVerSec.off] = r.bVerSec;
    image[kRemoved.off] = r.bRemoved;
    image[kSource.off] = r.nSource;
}

// Mirrors writeRecord() field by field and judges nothing: flags and versions are taken as they
// come, so callers must check received values themselves.
void readRecord(const std::uint8_t* image, HostRecord& r) {
    r.dwHostId = getU32(image, kHostId);
    r.cHostName = getText(image, kHostName);
    r.cTel = getText(image, kTel);
    r.cMobile = getText(image, kMobile);
    r.cGuid = getText(image, kGuid);
    r.eGuid = getText(image, kEGuid);
    r.cHostIp = getText(image, kHostIp);
    r.cAddrList = getText(image, kAddrList);
    r.cComputerName = getText(image, kComputerName);
    r.cWorkGroup = getText(image, kWorkGroup);
    r.bFlags = image[kFlags.off];
    r.bChangeCount = image[kChangeCount.off];
    r.bState = image[kState.off];
    r.bOnlineFlag = image[kOnline.off];
    r.bVerType = image[kVerType.off];
    r.bVerMain = image[kVerMain.off];
    r.bVerSec = image[kVerSec.off];
    r.bRemoved = image[kRemoved.off];
    r.nSource = image[kSource.off];
}

}  // namespace

// The braces zero the image as writeRecord() requires, so records with equal fields give equal
// bytes.
HostRecordImage encodeRecord(const HostRecord& r) {
    HostRecordImage image{};
    writeRecord(image.data(), r);
    return image;
}

HostRecord decodeRecord(std::span<const std::uint8_t, kHostRecordSize> image) {
    HostRecord r;
    readRecord(image.data(), r);
    return r;
}

// The first 376 bytes are the same as encodeRecord() gives for the record part.
HostItemImage encodeItem(const HostItem& item) {
    HostItemImage image{};
    writeRecord(image.data(), item);
    putText(image.data(), kCompany, item.cCompany);
    putText(image.data(), kCid, item.cCid);
    putText(image.data(), kNiCheng, item.cNiCheng);
    putText(image.data(), kMultiAddr, item.cMultiAddr);
    image[kMultiFlag.off] = item.bMultiAddr;
    putU32(image.data(), kLastSeen, item.dwLastSeen.load());
    return image;
}

HostItem decodeItem(std::span<const std::uint8_t, kHostItemSize> image) {
    HostItem item;
    readRecord(image.data(), item);
    item.cCompany = getText(image.data(), kCompany);
    item.cCid = getText(image.data(), kCid);
    item.cNiCheng = getText(image.data(), kNiCheng);
    item.cMultiAddr = getText(image.data(), kMultiAddr);
    item.bMultiAddr = image[kMultiFlag.off];
    item.dwLastSeen.store(getU32(image.data(), kLastSeen));
    return item;
}

// "M_12" with "AB" gives "M_12__AB"; without an eGuid the key is the cGuid alone, with no
// separator.
std::string identityKey(std::string_view cGuid, std::string_view eGuid) {
    std::string key(cGuid);
    if (!eGuid.empty()) {
        key += "__";
        key += eGuid;
    }
    return key;
}

std::string identityKey(const HostRecord& r) {
    return identityKey(r.cGuid, r.eGuid);
}

bool sameHost(const HostRecord& record, const HostRecord& stored, AddressCheck address) {
    constexpr std::uint8_t kComparedFlags = kHostFlagSL | kHostFlagSM;
    if (record.cWorkGroup != stored.cWorkGroup || record.cHostName != stored.cHostName ||
        record.cTel != stored.cTel || record.cMobile != stored.cMobile ||
        record.cGuid != stored.cGuid || record.eGuid != stored.eGuid)
        return false;
    if (record.bOnlineFlag != stored.bOnlineFlag || record.bVerMain != stored.bVerMain ||
        record.bVerSec != stored.bVerSec || record.bChangeCount != stored.bChangeCount ||
        record.bVerType != stored.bVerType)
        return false;
    if ((record.bFlags & kComparedFlags) != (stored.bFlags & kComparedFlags))
        return false;
    if (address == AddressCheck::kCompared && record.cHostIp != stored.cHostIp)
        return false;
    if (record.bOnlineFlag && (record.nSource & stored.nSource) != record.nSource)
        return false;
    return true;
}

}  // namespace velumo
