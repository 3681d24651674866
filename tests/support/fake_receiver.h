#pragma once
// A scripted stand-in for a peer's file service on 127.0.0.1: it answers the
// transfer protocol as a receiver does, records everything a sender sends,
// and misbehaves when the script says so.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transfer/records.h"

namespace velumo::test {

struct FakeReceiverScript {
    // Answer handshakes of this connection kind (1 control, 2 data; 0 none)
    // with status 10.
    std::int32_t refuseHandshakeKind = 0;
    // What the resume reply says is stored already.
    enum class Stored {
        kNothing,
        kWholeFile,
        kPart
    } stored = Stored::kNothing;
    std::uint64_t storedBytes = 0;  // with kPart
    // Echo this command code wrongly.
    std::int32_t badEchoFor = 0;
    // Reset the data connection once this many file bytes arrived (-1: never).
    std::int64_t resetAfterBytes = -1;
    // Answer the block header with {2, 3}, with this reply instead of
    // {1, 2}, or by closing the connection.
    bool cannotStore = false;
    std::optional<BlockReply> blockReply;
    bool closeInsteadOfBlockReply = false;
    // Hold a reply until release() (or the receiver's end).
    enum class Hold {
        kNothing,
        kControlHandshakeReply,
        kBlockReply
    } hold = Hold::kNothing;
    std::int32_t folderTaskId = 77;
    // Stop listening after this many connections (-1: never): later
    // connects are refused.
    int acceptLimit = -1;
    // End each connection with a close, not a shutdown: bytes the sender
    // sent ahead and that were never read turn it into a reset.
    bool closeAtEnd = false;
};

// One accepted connection, as far as it got.
struct ReceivedConnection {
    std::vector<std::int32_t> codes;  // every command code read, in order
    std::vector<Handshake> handshakes;
    std::vector<FileInfoPacket> fileInfos;
    std::optional<BlockHeader> blockHeader;
    std::optional<FolderRecord> folder;
    std::optional<std::int32_t> folderStatus;
    std::string wire;  // every byte the sender sent except the file data
    std::string data;  // the file data
    // Issued in the handshake reply.
    std::string connectionKey;
    std::int32_t taskId = 0;
    bool ended = false;  // the conversation is over
    // Places in one order of every acceptance, first code and end on this
    // receiver (a connection may be opened before its first code is due).
    std::uint64_t acceptedAt = 0;
    std::uint64_t spokeAt = 0;
    std::uint64_t endedAt = 0;
    // Bytes after the first code were there before its echo went out: they
    // would have landed in a listener's first-bytes buffer.
    bool sentBeforeFirstEcho = false;
    // Later answers written while the sender's next bytes were already
    // there: the sender did not wait for them.
    int answersWithBytesAhead = 0;

    std::int32_t kind() const { return handshakes.empty() ? 0 : handshakes.front().kind; }
    // Opened and closed without a byte (a connection opened early, unused).
    bool silent() const { return wire.empty() && data.empty(); }
};

class FakeReceiver {
public:
    explicit FakeReceiver(FakeReceiverScript script = {}, std::uint16_t port = 0);
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    void release();

    // A copy of everything recorded so far, in order of acceptance, but
    // the capability questions (which a sender may ask before any send).
    std::vector<ReceivedConnection> connections() const;
    // Connections that held the capability question alone (answered 0).
    std::size_t questions() const;
    // Waits until `done` holds for the recorded connections.
    bool waitFor(const std::function<bool(const std::vector<ReceivedConnection>&)>& done, int timeoutMs = 10000);
    // Waits until a block header has arrived on a connection.
    bool waitForBlockHeader(int timeoutMs = 10000);
    // Waits until `n` connections were accepted and every one has ended.
    bool waitForEnded(std::size_t n, int timeoutMs = 10000);

    // The ended connections of one kind: handshake kind 1 (control), 2
    // (data), or 0 with a folder record (folder).
    std::vector<ReceivedConnection> control() const { return ofKind(1); }
    std::vector<ReceivedConnection> data() const { return ofKind(2); }
    std::vector<ReceivedConnection> folders() const;

private:
    void acceptLoop();
    void serve(int fd, std::size_t index);
    template <class F>
    void update(std::size_t index, F&& f);
    void waitForRelease();
    std::vector<ReceivedConnection> ofKind(std::int32_t kind) const;
    static bool isQuestion(const ReceivedConnection& c);
    std::vector<ReceivedConnection> transfersLocked() const;

    FakeReceiverScript script_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedConnection> connections_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::int32_t nextTaskId_ = 1;
    std::uint64_t events_ = 0;
    bool released_ = false;
    bool stopping_ = false;
};

}  // namespace velumo::test
