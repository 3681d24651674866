#pragma once
// The sending side of the transfer protocol as a test drives it: one call per
// step, so that a test can stop, misbehave or look at the receiver between
// any two. ProtocolClient is one connection; FileSender is the two
// connections of one file; sendFile runs the whole exchange of a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/record_socket.h"
#include "transfer/protocol.h"
#include "transfer/records.h"

namespace velumo::test {

// Bounds every read of the client, so a silent receiver fails a test
// instead of hanging it.
inline constexpr int kClientReadTimeout = 10;

class ProtocolClient {
public:
    ProtocolClient() = default;
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // From `from` when given (another loopback address stands for another
    // peer), else from the address the system picks.
    bool connect(std::uint16_t port, const std::string& host = "127.0.0.1", const std::string& from = "");
    RecordSocket& socket() { return socket_; }

    // Raw pieces. Socket failures are caught: they give false / none.
    bool sendInt(std::int32_t value);
    std::optional<std::int32_t> readInt(int t = kClientReadTimeout);
    bool sendBytes(std::string_view bytes);
    template <class Record>
    bool sendRecord(const Record& record) {
        const auto image = record.encode();
        return sendBytes(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    }
    template <class Record>
    std::optional<Record> readRecord(int t = kClientReadTimeout) {
        Record record;
        try {
            if (socket_.readRecord(record, t))
                return record;
        } catch (const SocketError&) {
        }
        return std::nullopt;
    }

    // A command code and its echo; true when the echo is the code.
    bool command(std::int32_t code);

    // Code 2, the handshake and its reply.
    std::optional<HandshakeReply> handshake(const Handshake& h);
    // Code 3, the file-info packet, the resume reply and its range record.
    struct Resume {
        ResumeReply reply;
        RangeRecord range;  // all zero when the count was 0
    };
    std::optional<Resume> controlFileInfo(const FileInfoPacket& packet);
    // Code 4, the file-info packet and the receiver's task id.
    std::optional<std::int32_t> dataFileInfo(const FileInfoPacket& packet);
    // Code 1, the block header and, for a non-empty file, the block reply
    // (an empty file gives a default reply).
    std::optional<BlockReply> block(const BlockHeader& header);
    // File bytes in chunks of 40960, one write each.
    bool sendData(std::string_view bytes);
    // Code 9, the folder record and the receiver's folder task id.
    std::optional<std::int32_t> folder(const FolderRecord& record);
    // The folder status value at the end of a folder.
    bool folderStatus(std::int32_t value) { return sendInt(value); }
    // Code 11212 and the answer.
    std::optional<std::int32_t> probe();
    // Code 11222, the length `n` and `bytes` (GB18030), then the answer.
    std::optional<std::int32_t> text(std::int32_t n, std::string_view bytes);

    // True when the receiver ended the connection: a read gives nothing
    // more (end of data or a reset) within `t` seconds.
    bool endedByPeer(int t = kClientReadTimeout);

    void close() { socket_.close(); }
    // An abortive close: the receiver sees a reset.
    void reset();

private:
    RecordSocket socket_;
};

// A file as the sending side offers it.
struct FileOffer {
    FileDescription file;  // the sender's description; size = content size
    std::string content;
    std::string machineId = "velumo-test-sender";
    std::string relativeFolder;     // non-empty: a file inside a folder transfer
    std::int32_t folderTaskId = 0;  // the receiver's folder task id (mode 2)
    std::uint8_t storeAsTemporary = 0;
    std::string from;                             // local address of both connections; empty: any
    TransferMode dataMode = TransferMode::kNone;  // mode of the data handshake; none: as the offer calls for
};

// A description for `wirePath` (a sender's path, e.g. "C:\\send\\a.txt") of
// `size` bytes with fixed times: the same arguments describe the same file.
FileDescription describe(const std::string& wirePath, std::uint64_t size,
                         std::uint64_t lastWriteTime = 133000000000000000ull);
FileOffer offer(const std::string& wirePath, std::string content);

// The two connections of one file, step by step.
class FileSender {
public:
    FileSender(std::uint16_t port, FileOffer offer);

    const FileOffer& fileOffer() const { return offer_; }
    FileInfoPacket packet() const;
    Handshake controlHandshake() const;

    // Control connection: connect, code 2 with the handshake (kind 1), code
    // 3 with the file-info packet; the resume reply decides the range.
    bool openControl();
    // Whether the resume reply says the receiver holds the whole file.
    bool receiverHasAll() const;
    // Data connection: connect, code 2 with the handshake (kind 2, the
    // control connection's key), code 4, code 1 with the block header of
    // the range; true when the block reply says go on (or the file is empty).
    bool openData();
    // The next `count` bytes of the range (all that remain when
    // larger).
    bool sendData(std::uint64_t count = UINT64_MAX);
    // Code 6 / code 7 on the control connection.
    bool waitCommand() { return sendAndReadEcho(command::kWait); }
    bool haveAllCommand() { return sendAndReadEcho(command::kHaveAll); }
    // Code 12 and the end of the control connection.
    void finishControl();

    ProtocolClient control;
    ProtocolClient data;
    HandshakeReply controlReply;
    ProtocolClient::Resume resume;
    RangeRecord range;  // the range sent on the data connection
    HandshakeReply dataReply;
    std::optional<BlockReply> blockReply;  // the answer to the block header
    std::int32_t dataTaskId = -1;
    std::uint64_t sent = 0;  // bytes of the range sent so far

private:
    bool sendAndReadEcho(std::int32_t code);

    std::uint16_t port_;
    FileOffer offer_;
};

struct SendOutcome {
    bool ok = false;         // every step of the sender succeeded
    std::string failedStep;  // the step that did not
    bool haveAll = false;    // finished with code 7
    RangeRecord resumedFrom;
    std::int32_t controlTaskId = -1;
    std::int32_t dataTaskId = -1;
};

// The whole exchange of one file: 2, 3, then 7, or the data connection
// (2, 4, 1, the bytes), 6 and 12.
SendOutcome sendFile(std::uint16_t port, const FileOffer& offer);

}  // namespace velumo::test
