/*
 * Turns the protocol's records into byte images of fixed size and back. An encode() call goes
 * through encodeImage, which makes the array and hands it to the record's encodeTo; that puts each
 * field at the offset named in the record's own namespace, and decode reads from the same offsets.
 * A record that contains another passes it a slice of the image, so a file description has one
 * layout wherever it occurs. No state is kept between calls, and decoding judges no value: the
 * caller gets the numbers the bytes hold.
 */
#include "transfer/records.h"

#include <cstring>
#include <utility>

#include "platform/encoding.h"
#include "platform/little_endian.h"

namespace velumo {
namespace {

// Every record is written in full: start from zeros so that reserved bytes
// and the tails of text fields are zero.
template <std::size_t N>
void clear(ImageOut<N> out) {
    // Has to run before the first field is written, and before the encodeTo of a nested record;
    // later it would wipe what is already there. The nested record clears its own slice again,
    // which cannot reach its neighbours because the span ends with the slice.
    std::memset(out.data(), 0, N);
}

// The text is converted first and cut afterwards, so a field's width counts GB18030 bytes. A
// common Chinese character takes three bytes in UTF-8 but two in GB18030: a 256-byte path field
// holds 127 of them and the closing NUL.
void putText(std::uint8_t* field, std::size_t size, const std::string& utf8) {
    copyFixedGb(reinterpret_cast<char*>(field), size, toGb18030(utf8));
}

// A text that was cut to its field on encoding comes back cut, so an overlong path does not
// survive a round trip.
std::string getText(const std::uint8_t* field, std::size_t size) {
    return fromGb18030(readFixed(reinterpret_cast<const char*>(field), size));
}

// The array starts with indeterminate bytes. Each encodeTo therefore has to cover all kSize bytes,
// through clear() or through its fields; a byte left out would carry leftover memory to the peer.
template <typename Record>
Image<Record::kSize> encodeImage(const Record& r) {
    Image<Record::kSize> image;
    r.encodeTo(image);
    return image;
}

}  // namespace

// Field offsets. Each offset plus the width of its field must give the next
// offset, and the last one the record's size; checked here so that a wrong
// width or a swapped field fails the build.
namespace desc {
// The times start at 260, 268 and 276, none a multiple of 8. A struct would normally get padding
// there, so the image is built by offsets and never by copying the struct.
enum : std::size_t {
    kPath = 0,
    kAttributes = 256,
    kCreation = 260,
    kLastAccess = 268,
    kLastWrite = 276,
    kReserved = 284,
    kSizeHigh = 288,
    kSizeLow = 292,
    kReservedTail = 296
};
static_assert(kPath + FileDescription::kPathField == kAttributes);
static_assert(kAttributes + 4 == kCreation && kCreation + 8 == kLastAccess);
static_assert(kLastAccess + 8 == kLastWrite && kLastWrite + 8 == kReserved);
static_assert(kReserved + 4 == kSizeHigh && kSizeHigh + 4 == kSizeLow);
static_assert(kSizeLow + 4 == kReservedTail && kReservedTail + 20 == FileDescription::kSize);
}  // namespace desc

namespace hs {
// Packed without gaps: the connection key ends at 4 + 73 = 77 and the file key at 77 + 52 = 129,
// so the three integers after them start at odd offsets. A changed text width moves every field
// behind it.
enum : std::size_t {
    kKind = 0,
    kConnectionKey = 4,
    kFileKey = 77,
    kVersion = 129,
    kMode = 133,
    kReference = 137,
    kMachineId = 141
};
static_assert(kKind + 4 == kConnectionKey);
static_assert(kConnectionKey + Handshake::kConnectionKeyField == kFileKey);
static_assert(kFileKey + Handshake::kFileKeyField == kVersion);
static_assert(kVersion + 4 == kMode && kMode + 4 == kReference && kReference + 4 == kMachineId);
static_assert(kMachineId + Handshake::kMachineIdField == Handshake::kSize);
}  // namespace hs

namespace hsr {
// The key has 37 bytes here against 73 in the handshake. A key of more than 36 GB18030 bytes
// therefore comes back shortened and no longer equals the one that was sent.
enum : std::size_t {
    kStatus = 0,
    kKind = 4,
    kConnectionKey = 8,
    kReserved = 45,
    kTaskId = 132
};
static_assert(kStatus + 4 == kKind && kKind + 4 == kConnectionKey);
static_assert(kConnectionKey + HandshakeReply::kConnectionKeyField == kReserved);
static_assert(kReserved + 87 == kTaskId && kTaskId + 4 == HandshakeReply::kSize);
}  // namespace hsr

namespace info {
enum : std::size_t {
    kFile = 0,
    kMarker = 316,
    kRelativeFolder = 320,
    kStoreAsTemporary = 574,
    kReserved = 575
};
static_assert(kFile + FileDescription::kSize == kMarker && kMarker + 4 == kRelativeFolder);
static_assert(kRelativeFolder + FileInfoPacket::kRelativeFolderField == kStoreAsTemporary);
static_assert(kStoreAsTemporary + 1 == kReserved && kReserved + 1 == FileInfoPacket::kSize);
}  // namespace info

namespace range {
// The fields fill the record completely, 8 + 8 + 8 + 4 + 4 = 32. RangeRecord::encodeTo depends on
// that, as it does not clear the image first; a reserved field added here would need the clear.
enum : std::size_t {
    kStart = 0,
    kLength = 8,
    kStored = 16,
    kMark1 = 24,
    kMark2 = 28
};
static_assert(kStart + 8 == kLength && kLength + 8 == kStored && kStored + 8 == kMark1);
static_assert(kMark1 + 4 == kMark2 && kMark2 + 4 == RangeRecord::kSize);
}  // namespace range

namespace resume {
enum : std::size_t {
    kKind = 0,
    kCount = 4,
    kReserved = 8
};
static_assert(kReserved + 4 == ResumeReply::kSize);
}  // namespace resume

namespace block {
// Four reserved bytes after the file description bring the range to 320, and eight after the range
// bring the record to 360. Only clear() writes these two gaps.
enum : std::size_t {
    kFile = 0,
    kReserved = 316,
    kRange = 320,
    kReservedTail = 352
};
static_assert(kFile + FileDescription::kSize == kReserved && kReserved + 4 == kRange);
static_assert(kRange + RangeRecord::kSize == kReservedTail && kReservedTail + 8 == BlockHeader::kSize);
}  // namespace block

namespace blockr {
enum : std::size_t {
    kStatus = 0,
    kDetail = 4,
    kReserved = 8
};
static_assert(kReserved + 128 == BlockReply::kSize);
}  // namespace blockr

namespace folder {
enum : std::size_t {
    kIsFolder = 0,
    kLocalPath = 4,
    kFolderName = 260,
    kReserved = 516
};
static_assert(kIsFolder + 4 == kLocalPath && kLocalPath + FolderRecord::kPathField == kFolderName);
static_assert(kFolderName + FolderRecord::kPathField == kReserved && kReserved + 28 == FolderRecord::kSize);
}  // namespace folder

void FileDescription::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    std::uint8_t* p = out.data();
    putText(p + desc::kPath, kPathField, path);
    le::putU32(p + desc::kAttributes, attributes);
    le::putU64(p + desc::kCreation, creationTime);
    le::putU64(p + desc::kLastAccess, lastAccessTime);
    le::putU64(p + desc::kLastWrite, lastWriteTime);
    // The halves are written one by one because the high half comes first, unlike in the 64-bit
    // times. A size of 5 GiB (0x140000000) gives 1 at offset 288 and 0x40000000 at 292.
    le::putU32(p + desc::kSizeHigh, static_cast<std::uint32_t>(size >> 32));
    le::putU32(p + desc::kSizeLow, static_cast<std::uint32_t>(size));
}

// Reserved bytes are not looked at, so a peer that puts something there is still understood.
FileDescription FileDescription::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    FileDescription d;
    d.path = getText(p + desc::kPath, kPathField);
    d.attributes = le::getU32(p + desc::kAttributes);
    d.creationTime = le::getU64(p + desc::kCreation);
    d.lastAccessTime = le::getU64(p + desc::kLastAccess);
    d.lastWriteTime = le::getU64(p + desc::kLastWrite);
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    d.size = static_cast<std::uint64_t>(le::getU32(p + desc::kSizeHigh)) << 32 |
             le::getU32(p + desc::kSizeLow);
    return d;
}

void Handshake::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    std::uint8_t* p = out.data();
    le::putI32(p + hs::kKind, kind);
    putText(p + hs::kConnectionKey, kConnectionKeyField, connectionKey);
    putText(p + hs::kFileKey, kFileKeyField, fileKey);
    le::putI32(p + hs::kVersion, version);
    le::putI32(p + hs::kMode, static_cast<std::int32_t>(mode));
    le::putI32(p + hs::kReference, referenceTaskId);
    putText(p + hs::kMachineId, kMachineIdField, machineId);
}

Handshake Handshake::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    Handshake h;
    h.kind = le::getI32(p + hs::kKind);
    h.connectionKey = getText(p + hs::kConnectionKey, kConnectionKeyField);
    h.fileKey = getText(p + hs::kFileKey, kFileKeyField);
    h.version = le::getI32(p + hs::kVersion);
    h.mode = static_cast<TransferMode>(le::getI32(p + hs::kMode));
    h.referenceTaskId = le::getI32(p + hs::kReference);
    h.machineId = getText(p + hs::kMachineId, kMachineIdField);
    return h;
}

// The kind keeps its default, kHandshakeReplyKind, which marks the record as a handshake reply.
HandshakeReply HandshakeReply::accepted(std::string connectionKey, std::int32_t taskId) {
    HandshakeReply r;
    r.status = kHandshakeAccepted;
    r.connectionKey = std::move(connectionKey);
    r.taskId = taskId;
    return r;
}

// The kind must be set to 0 by hand because a new reply starts with kHandshakeReplyKind. Key and
// task id keep their empty defaults, so the status is all that a refusal carries.
HandshakeReply HandshakeReply::refused() {
    HandshakeReply r;
    r.status = kHandshakeRefused;
    r.kind = 0;
    return r;
}

void HandshakeReply::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    std::uint8_t* p = out.data();
    le::putI32(p + hsr::kStatus, status);
    le::putI32(p + hsr::kKind, kind);
    putText(p + hsr::kConnectionKey, kConnectionKeyField, connectionKey);
    le::putI32(p + hsr::kTaskId, taskId);
}

HandshakeReply HandshakeReply::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    HandshakeReply r;
    r.status = le::getI32(p + hsr::kStatus);
    r.kind = le::getI32(p + hsr::kKind);
    r.connectionKey = getText(p + hsr::kConnectionKey, kConnectionKeyField);
    r.taskId = le::getI32(p + hsr::kTaskId);
    return r;
}

void FileInfoPacket::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    // The template arguments of subspan give the slice a length known to the compiler. It must
    // match the 316 bytes the inner encodeTo asks for, or the build fails.
    file.encodeTo(out.subspan<info::kFile, FileDescription::kSize>());
    std::uint8_t* p = out.data();
    le::putI32(p + info::kMarker, marker);
    putText(p + info::kRelativeFolder, kRelativeFolderField, relativeFolder);
    p[info::kStoreAsTemporary] = storeAsTemporary;
}

FileInfoPacket FileInfoPacket::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    FileInfoPacket f;
    f.file = FileDescription::decode(in.subspan<info::kFile, FileDescription::kSize>());
    f.marker = le::getI32(p + info::kMarker);
    f.relativeFolder = getText(p + info::kRelativeFolder, kRelativeFolderField);
    f.storeAsTemporary = p[info::kStoreAsTemporary];
    return f;
}

// The values follow the member order start, length, stored, mark1, mark2. For a file of 1000 bytes
// this is {0, 1000, 0, 1, 1}; an empty file gives length 0, and the marks still tell it from a
// cleared record.
RangeRecord RangeRecord::fresh(std::uint64_t size) { return RangeRecord{0, size, 0, 1, 1}; }

void RangeRecord::encodeTo(ImageOut<kSize> out) const {
    std::uint8_t* p = out.data();
    le::putU64(p + range::kStart, start);
    le::putU64(p + range::kLength, length);
    le::putU64(p + range::kStored, stored);
    le::putI32(p + range::kMark1, mark1);
    le::putI32(p + range::kMark2, mark2);
}

RangeRecord RangeRecord::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    // Filled by position: start, length and stored have the same type, so reordering the members
    // in the header would still compile but mix up the values.
    return RangeRecord{le::getU64(p + range::kStart), le::getU64(p + range::kLength),
                       le::getU64(p + range::kStored), le::getI32(p + range::kMark1),
                       le::getI32(p + range::kMark2)};
}

void ResumeReply::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    le::putI32(out.data() + resume::kKind, kind);
    le::putI32(out.data() + resume::kCount, count);
}

ResumeReply ResumeReply::decode(ImageIn<kSize> in) {
    return ResumeReply{le::getI32(in.data() + resume::kKind), le::getI32(in.data() + resume::kCount)};
}

void BlockHeader::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    file.encodeTo(out.subspan<block::kFile, FileDescription::kSize>());
    range.encodeTo(out.subspan<block::kRange, RangeRecord::kSize>());
}

BlockHeader BlockHeader::decode(ImageIn<kSize> in) {
    return BlockHeader{FileDescription::decode(in.subspan<block::kFile, FileDescription::kSize>()),
                       RangeRecord::decode(in.subspan<block::kRange, RangeRecord::kSize>())};
}

BlockReply BlockReply::ready() { return BlockReply{kBlockReady, kBlockReadyDetail}; }
BlockReply BlockReply::cannotStore() { return BlockReply{kBlockCannotStore, kBlockCannotStoreDetail}; }
// Both numbers have to match. A reply of {1, 3} has the ready status but the detail of a refusal,
// and does not count as ready.
bool BlockReply::isReady() const { return status == kBlockReady && detail == kBlockReadyDetail; }

void BlockReply::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    le::putI32(out.data() + blockr::kStatus, status);
    le::putI32(out.data() + blockr::kDetail, detail);
}

BlockReply BlockReply::decode(ImageIn<kSize> in) {
    return BlockReply{le::getI32(in.data() + blockr::kStatus), le::getI32(in.data() + blockr::kDetail)};
}

void FolderRecord::encodeTo(ImageOut<kSize> out) const {
    clear(out);
    std::uint8_t* p = out.data();
    le::putI32(p + folder::kIsFolder, isFolder);
    putText(p + folder::kLocalPath, kPathField, localPath);
    putText(p + folder::kFolderName, kPathField, folderName);
}

FolderRecord FolderRecord::decode(ImageIn<kSize> in) {
    const std::uint8_t* p = in.data();
    FolderRecord f;
    f.isFolder = le::getI32(p + folder::kIsFolder);
    f.localPath = getText(p + folder::kLocalPath, kPathField);
    f.folderName = getText(p + folder::kFolderName, kPathField);
    return f;
}

// These stay out of the header because encodeImage is local to this source file. A new record type
// needs its own line here as well as encodeTo and decode.
Image<FileDescription::kSize> FileDescription::encode() const { return encodeImage(*this); }
Image<Handshake::kSize> Handshake::encode() const { return encodeImage(*this); }
Image<HandshakeReply::kSize> HandshakeReply::encode() const { return encodeImage(*this); }
Image<FileInfoPacket::kSize> FileInfoPacket::encode() const { return encodeImage(*this); }
Image<RangeRecord::kSize> RangeRecord::encode() const { return encodeImage(*this); }
Image<ResumeReply::kSize> ResumeReply::encode() const { return encodeImage(*this); }
Image<BlockHeader::kSize> BlockHeader::encode() const { return encodeImage(*this); }
Image<BlockReply::kSize> BlockReply::encode() const { return encodeImage(*this); }
Image<FolderRecord::kSize> FolderRecord::encode() const { return encodeImage(*this); }

// No clearing is needed, since the one value fills all four bytes. The value 258 (0x102) becomes
// 02 01 00 00.
Image<4> encodeInt32(std::int32_t v) {
    Image<4> image;
    le::putI32(image.data(), v);
    return image;
}

std::int32_t decodeInt32(ImageIn<4> in) { return le::getI32(in.data()); }

}  // namespace velumo
