#pragma once
// A file sent to a peer: a control connection (the file thread) and a data
// connection (its data connection's thread). Sent alone, its record is its
// report; sent as part of a folder, it tells its folder what happened, and
// the folder shows it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transfer/early_connection.h"
#include "transfer/outgoing_send.h"

namespace velumo {

// What a file of a folder tells its folder, as plain values.
struct FileNews {
    std::string display;
    std::string peerAddress;
    std::uint64_t size = 0;
    std::uint64_t done = 0;  // at the peer, what was there before included
    std::uint64_t startOffset = 0;
    std::uint64_t delivered = 0;  // of `done`, what the peer's system acknowledged
    std::uint32_t speed = 0;
    double percent = 0;
    bool ended = false;
    ErrorLevel outcome = ErrorLevel::kNone;
    std::string message;
    FailureReason reason;
    std::int32_t learnedVersion = 0;
};

// The folder a file is sent for: what the file tells it and asks of it.
class SendingFolder {
public:
    virtual void fileProgressed(std::size_t slot, const FileNews& news) = 0;
    // The last news of the file in `slot`; nothing follows it.
    virtual void fileEnded(std::size_t slot, const FileNews& news) = 0;
    // The control connection the folder opened early for the file it holds.
    virtual bool takeEarlyConnection(SendingSocket& into) = 0;
    // A file comes near its end: the folder may connect its next file now.
    virtual void fileNearItsEnd() = 0;

protected:
    ~SendingFolder() = default;
};

class OutgoingFile final : public OutgoingSend {
public:
    // A file of a folder with no more data than this to send opens the next
    // file's control connection as soon as its data connection stands; a
    // larger one once its data has arrived (an early connection is used
    // within a second or not at all).
    static constexpr std::uint64_t kNextFileEarlyBytes = 1u << 20;

    OutgoingFile(std::string path, std::string peerAddress, std::string peerName, int port,
                 int controlTimeout = kDefaultControlTimeout);
    // A file of `folder`, told of in `slot`; each one is given by sendInFolder.
    OutgoingFile(SendingFolder& folder, std::size_t slot, std::string peerAddress, std::string peerName, int port,
                 int controlTimeout, bool pipelining);
    ~OutgoingFile() override;

    // Where a file of a folder goes, and what the folder knows of the peer.
    struct Place {
        std::string localFolder;
        std::string wireFolder;  // the relative folder on the wire
        std::int32_t learnedVersion = 0;
        std::int32_t ownVersion = kProtocolVersion;
        std::int32_t folderTaskId = -1;
        TransferMode mode = TransferMode::kNone;
    };
    // Starts the next file of the folder; false when it could not start.
    bool sendInFolder(const std::string& path, const Place& place);

private:
    OutgoingFile();
    bool sends(const struct stat& st) const override;
    void prepare() override;
    void run() override { fileThread(); }
    void interruptConnections() override { earlyData_.interrupt(); }
    void markEnded() override;

    void fileThread();
    void dataThread();
    std::unique_ptr<OutgoingFile> makeDataClient(const RangeRecord& range);
    // Connects the data connection and starts its thread; raises on failure.
    void runDataConnection();
    bool waitForData(OutgoingFile& data);
    void openNextFilesConnection();
    // In a connection thread's handler: what was thrown, on the record,
    // unless the send was aborted.
    void recordCaught(const char* unexpected);
    // The folder hears how far the file got.
    void tellFolder();
    FileNews news() const;

    // The peer tells when it stored a file (ours do): a file counts as sent
    // only on that word.
    bool confirmStored_ = false;
    // A file's data connection, begun once its control connection stands.
    EarlyConnection earlyData_;
    // A data connection: the file it carries.
    OutgoingFile* control_ = this;
    FolderRecord folderPart_;
    SendingFolder* folder_ = nullptr;
    std::size_t slot_ = 0;
};

}  // namespace velumo
