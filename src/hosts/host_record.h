#pragma once
// One host as the peers exchange it (the 376-byte host record) and as this
// instance stores it (the 676-byte host item: the record plus local extras).
// In memory every text is UTF-8; the fixed images carry GB18030 texts,
// NUL-terminated and truncated to their field.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velumo {

inline constexpr std::size_t kHostRecordSize = 376;
inline constexpr std::size_t kHostItemSize = 676;

// Bits of the flag byte (bFlags). Bits 0 to 4 are unused.
inline constexpr std::uint8_t kHostFlagSL = 0x20;  // "iSL"
inline constexpr std::uint8_t kHostFlagCN = 0x40;  // "iCN"
inline constexpr std::uint8_t kHostFlagSM = 0x80;  // "iSM"
inline constexpr std::uint8_t kHostFlagsOnlineOnly = kHostFlagSL | kHostFlagCN | kHostFlagSM;

// Bits of nSource.
inline constexpr std::uint8_t kSourceFile = 1;       // loaded from the host list file
inline constexpr std::uint8_t kSourceDefault = 2;    // written by the default file for the own item
inline constexpr std::uint8_t kSourceContacted = 4;  // the host has contacted us
inline constexpr std::uint8_t kSourceReached = 8;    // we have reached the host
inline constexpr std::uint8_t kSourceOwn = kSourceFile | kSourceContacted | kSourceReached;

// Value of bState for an item that left the table.
inline constexpr std::uint8_t kHostStateRemoved = 2;

inline constexpr std::string_view kOwnAddress = "127.0.0.1";

// dwHostId of the own host's record; the others count from 2.
inline constexpr std::uint32_t kOwnHostId = 1;

// The protocol version the own record carries (bVerMain.bVerSec), shown
// apart from the program's version.
inline constexpr std::uint8_t kOwnVerMain = 1;
inline constexpr std::uint8_t kOwnVerSec = 70;

struct HostRecord {
    std::uint32_t dwHostId = 0;  // kOwnHostId, 2, 3, ... others; 0 from outside
    std::string cHostName;
    std::string cTel;
    std::string cMobile;
    std::string cGuid;
    std::string eGuid;
    std::string cHostIp;        // where the host was last reached
    std::string cAddrList;      // all its IPv4 addresses, each "a.b.c.d;"
    std::string cComputerName;  // network name of the machine
    std::string cWorkGroup;
    std::uint8_t bFlags = 0;        // kHostFlag* bits
    std::uint8_t bChangeCount = 0;  // raised by the host when its own data changes
    std::uint8_t bState = 0;        // kHostStateRemoved or 0
    std::uint8_t bOnlineFlag = 0;
    std::uint8_t bVerType = 0;
    std::uint8_t bVerMain = 0;
    std::uint8_t bVerSec = 0;
    std::uint8_t bRemoved = 0;  // 1 once the item left the table
    std::uint8_t nSource = 0;   // kSource* bits

    bool operator==(const HostRecord&) const = default;
};

// A 32-bit field that threads store without the host-list lock while the
// item is copied under it (the last-seen tick of the scanner).
class SharedU32 {
public:
    SharedU32(std::uint32_t v = 0) : v_(v) {}
    SharedU32(const SharedU32& o) : v_(o.load()) {}
    SharedU32& operator=(const SharedU32& o) {
        store(o.load());
        return *this;
    }
    std::uint32_t load() const { return v_.load(std::memory_order_relaxed); }
    void store(std::uint32_t v) { v_.store(v, std::memory_order_relaxed); }
    friend bool operator==(const SharedU32& a, const SharedU32& b) { return a.load() == b.load(); }

private:
    std::atomic<std::uint32_t> v_;
};

struct HostItem : HostRecord {
    std::string cCompany;    // own item only
    std::string cCid;        // own item only
    std::string cNiCheng;    // nickname
    std::string cMultiAddr;  // the address list as last received, when it held several
    std::uint8_t bMultiAddr = 0;
    SharedU32 dwLastSeen;  // tick count of the last contact; wraps

    bool operator==(const HostItem&) const = default;
};

using HostRecordImage = std::array<std::uint8_t, kHostRecordSize>;
using HostItemImage = std::array<std::uint8_t, kHostItemSize>;

HostRecordImage encodeRecord(const HostRecord& r);
HostRecord decodeRecord(std::span<const std::uint8_t, kHostRecordSize> image);
HostItemImage encodeItem(const HostItem& item);
HostItem decodeItem(std::span<const std::uint8_t, kHostItemSize> image);

// The key under which a host is stored: cGuid, plus "__" and eGuid when
// eGuid is not empty. It survives address changes.
std::string identityKey(std::string_view cGuid, std::string_view eGuid);
std::string identityKey(const HostRecord& r);

// Whether a record describes its stored item unchanged (decides whether a
// merge changes anything), with or without its cHostIp.
enum class AddressCheck {
    kIgnored,
    kCompared
};
bool sameHost(const HostRecord& record, const HostRecord& stored, AddressCheck address);

}  // namespace velumo
