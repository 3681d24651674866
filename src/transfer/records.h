#pragma once
// The fixed-size records of the file transfer protocol. Each one is a plain
// struct for use in memory (texts UTF-8) with an exact little-endian image of
// kSize bytes on the wire (texts GB18030, NUL-terminated in their field,
// truncated when too long; reserved bytes zero).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "transfer/protocol.h"

namespace velumo {

template <std::size_t N>
using Image = std::array<std::uint8_t, N>;
template <std::size_t N>
using ImageOut = std::span<std::uint8_t, N>;
template <std::size_t N>
using ImageIn = std::span<const std::uint8_t, N>;

// Attribute bits of a file description (Windows values).
namespace attr {
inline constexpr std::uint32_t kReadOnly = 0x01;
inline constexpr std::uint32_t kHidden = 0x02;
inline constexpr std::uint32_t kDirectory = 0x10;
inline constexpr std::uint32_t kFile = 0x20;  // "archive": set on every regular file
inline constexpr std::uint32_t kDevice = 0x40;
}  // namespace attr

// One file as the sender sees it. Times are FILETIME (100 ns since 1601).
struct FileDescription {
    static constexpr std::size_t kSize = 316;
    static constexpr std::size_t kPathField = 256;

    std::string path;  // full local path on the sender
    std::uint32_t attributes = 0;
    std::uint64_t creationTime = 0;
    std::uint64_t lastAccessTime = 0;
    std::uint64_t lastWriteTime = 0;
    std::uint64_t size = 0;  // the one field stored high half first

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static FileDescription decode(ImageIn<kSize> in);
    bool operator==(const FileDescription&) const = default;
};

// Sender to receiver after command 2.
struct Handshake {
    static constexpr std::size_t kSize = 176;
    static constexpr std::size_t kConnectionKeyField = 73;
    static constexpr std::size_t kFileKeyField = 52;
    static constexpr std::size_t kMachineIdField = 35;
    static constexpr std::size_t kMachineIdMax = 32;  // characters the sender puts in

    std::int32_t kind = 0;      // kControlConnection / kDataConnection
    std::string connectionKey;  // empty on a control handshake
    std::string fileKey;        // MD5 text
    std::int32_t version = kProtocolVersion;
    TransferMode mode = TransferMode::kNone;
    std::int32_t referenceTaskId = 0;
    std::string machineId;  // the sender's cGuid

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static Handshake decode(ImageIn<kSize> in);
    bool operator==(const Handshake&) const = default;
};

// Receiver to sender after a handshake. With status 10 only the status counts.
struct HandshakeReply {
    static constexpr std::size_t kSize = 136;
    static constexpr std::size_t kConnectionKeyField = 37;

    std::int32_t status = 0;  // kHandshakeAccepted / kHandshakeRefused
    std::int32_t kind = kHandshakeReplyKind;
    std::string connectionKey;
    std::int32_t taskId = 0;  // the receiver's task id for this connection

    static HandshakeReply accepted(std::string connectionKey, std::int32_t taskId);
    static HandshakeReply refused();

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static HandshakeReply decode(ImageIn<kSize> in);
    bool operator==(const HandshakeReply&) const = default;
};

// After command 3 or 4.
struct FileInfoPacket {
    static constexpr std::size_t kSize = 576;
    static constexpr std::size_t kRelativeFolderField = 254;

    FileDescription file;
    std::int32_t marker = 1;     // always 1
    std::string relativeFolder;  // backslash-separated; empty for a single file
    std::uint8_t storeAsTemporary = 0;

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static FileInfoPacket decode(ImageIn<kSize> in);
    bool operator==(const FileInfoPacket&) const = default;
};

// Which part of a file is to be sent or is already stored; also the trailer
// of a partial file. A default record is the cleared (all-zero) one.
struct RangeRecord {
    static constexpr std::size_t kSize = 32;

    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t stored = 0;
    std::int32_t mark1 = 0;  // 1 in every record that is sent
    std::int32_t mark2 = 0;  // 1 in every record that is sent

    // The whole file, nothing stored yet.
    static RangeRecord fresh(std::uint64_t size);

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static RangeRecord decode(ImageIn<kSize> in);
    bool operator==(const RangeRecord&) const = default;
};

// Receiver to sender after a file-info packet on a control connection;
// followed by `count` range records.
struct ResumeReply {
    static constexpr std::size_t kSize = 12;

    std::int32_t kind = kResumeReplyKind;
    std::int32_t count = 0;

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static ResumeReply decode(ImageIn<kSize> in);
    bool operator==(const ResumeReply&) const = default;
};

// Sender to receiver after command 1.
struct BlockHeader {
    static constexpr std::size_t kSize = 360;

    FileDescription file;
    RangeRecord range;  // the range that follows on the wire

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static BlockHeader decode(ImageIn<kSize> in);
    bool operator==(const BlockHeader&) const = default;
};

// Receiver to sender after a block header of a non-empty file.
struct BlockReply {
    static constexpr std::size_t kSize = 136;

    std::int32_t status = 0;
    std::int32_t detail = 0;

    static BlockReply ready();        // {1, 2}
    static BlockReply cannotStore();  // {2, 3}
    bool isReady() const;

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static BlockReply decode(ImageIn<kSize> in);
    bool operator==(const BlockReply&) const = default;
};

// Sender to receiver after command 9; also the folder part of a task, which
// is all zero for a file.
struct FolderRecord {
    static constexpr std::size_t kSize = 544;
    static constexpr std::size_t kPathField = 256;

    std::int32_t isFolder = 0;  // 1 on the wire
    std::string localPath;      // as selected on the sender, may end in a separator
    std::string folderName;     // the folder's own name followed by one backslash

    void encodeTo(ImageOut<kSize> out) const;
    Image<kSize> encode() const;
    static FolderRecord decode(ImageIn<kSize> in);
    bool operator==(const FolderRecord&) const = default;
};

// A single 32-bit value on the wire: command codes, task-id replies, the
// folder status and the length of a text message.
Image<4> encodeInt32(std::int32_t v);
std::int32_t decodeInt32(ImageIn<4> in);

}  // namespace velumo
