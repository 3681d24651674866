#pragma once
// The sending side: one client per path sent to a peer. A file goes through
// a control connection (the file thread) and a data connection (the data
// client's thread); a folder through a folder connection (the folder thread)
// that walks the tree and sends its files one after another. Progress and
// outcome are published only through the client's task record.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/event.h"
#include "transfer/transfer_record.h"
#include "transfer/early_connection.h"
#include "transfer/sending_socket.h"
#include "transfer/records.h"
#include "platform/translatable.h"

namespace velumo {

// The path as the sender takes it: a "file:" URL prefix removed and repeated
// '/' collapsed.
std::string normalizeSendPath(std::string_view path);

class OutgoingTransfer {
public:
    // The configured control time-out (longesttime) when none is given.
    static constexpr int kDefaultControlTimeout = 10;
    // Files of one folder we keep in flight at most, towards a peer that
    // takes at least as many (ours take 32): on a link with a real round
    // trip the files in flight are what hides it. Each opens two
    // connections, which the receiver's listen backlog (128) holds; a
    // connect it dropped would wait a second for its SYN to be sent again.
    static constexpr std::size_t kFolderFilesInFlight = 32;

    // A file of a folder with no more data than this to send opens the next
    // file's control connection as soon as its data connection stands; a
    // larger one once its data has arrived (an early connection is used
    // within a second or not at all).
    static constexpr std::uint64_t kNextFileEarlyBytes = 1u << 20;

    OutgoingTransfer();
    OutgoingTransfer(std::string path, std::string peerAddress, std::string peerName, int port,
                     int controlTimeout = kDefaultControlTimeout);
    // Stops whatever still runs (abort: no message is recorded) and waits for
    // the client's threads.
    ~OutgoingTransfer();
    OutgoingTransfer(const OutgoingTransfer&) = delete;
    OutgoingTransfer& operator=(const OutgoingTransfer&) = delete;

    // Normalised with normalizeSendPath().
    void setPath(std::string_view path);
    void setPeer(std::string address, std::string name, int port);
    // Pipelining of later commands (on by default, see SendingSocket); off,
    // every step waits for its answer. Reaches the data and folder files.
    void setPipelining(bool on) { socket_.setPipelining(on); }

    struct StartOptions {
        bool deleteWhenDone = false;    // the client deletes itself once the send ended
        bool runInThread = true;        // a file in the file thread; without, here
        bool storeAsTemporary = false;  // the receiver keeps the file in its staging folder
    };
    // Sends the path: a folder always in the folder thread, a file in the
    // file thread or, without `runInThread`, here (the result is then the
    // file's). False when it could not start; the task says why. A client
    // may be started again once it has ended.
    bool start(const StartOptions& options);
    bool start() { return start(StartOptions{}); }

    // Waits up to `ms` (-1: no limit) for the started send to end; true when
    // it has (also when it never started).
    bool waitEnded(std::int64_t ms) { return ended_.wait(ms); }
    // The send stops at its next step and says so.
    void cancel() { task_->runFlag.store(0); }
    // Ends the send at once and silently, as destroying the client does;
    // blocked socket calls are woken. Safe from any thread.
    void abort();

    TransferRecord& task() { return *task_; }
    const TransferRecord& task() const { return *task_; }
    std::int32_t serialNumber() const { return serial_; }
    std::int32_t learnedVersion() const { return learnedVersion_.load(); }
    static std::int32_t liveClients();

private:
    // Thread bodies.
    bool fileThread();
    void dataThread();
    void folderThread();

    void prepareTask();
    bool failStart(const char* text);
    void joinThread();
    void endOfThread();
    // The client's send has ended: its waiters (and its folder's walk) wake.
    void markEnded();
    // The control connection: the one the folder opened early for this
    // file, or a new one.
    void connectToPeer();
    // Command 2 and its echo, then the handshake record (collected when
    // pipelining); raises `failureText` when the peer does not echo.
    void beginHandshake(const char* failureText);
    // Writes what was collected and reads the handshake reply; raises
    // `failureText` when the peer does not accept it.
    void finishHandshake(const char* failureText);
    std::unique_ptr<OutgoingTransfer> makeDataClient(const RangeRecord& range);
    // A level client: the walk holds its next file, whose control
    // connection is opened now.
    void openNextFilesConnection();
    // Connects the data client and starts its thread; raises on failure.
    void runDataConnection();
    bool waitForData(OutgoingTransfer& data);
    // The walk and its files: the number of files sent, or a negative
    // folder status.
    std::int32_t sendFolderFiles(const std::string& top);
    // 0, or a negative folder status that ends the walk.
    std::int32_t walkFolder(const std::string& dir);
    std::int32_t sendFolderFile(const std::string& entry, const std::string& dir);
    // How many files of the folder may be in flight towards this peer.
    std::size_t folderWindow() const;
    // Waits until at most `most` files are in flight, counting those that
    // ended; 0, or the folder status of the first file that failed (once all
    // are done when `most` is 0) or of a cancel.
    std::int32_t land(std::size_t most);
    std::int32_t stopFlight(std::int32_t earlier);
    // The folder's row shows `level`'s file.
    void show(const OutgoingTransfer& level);
    void releaseFlight();
    // What the walk does with one entry that is not a plain file.
    enum class EntryKind {
        kFile,
        kFolder,
        kSkipped
    };
    EntryKind classifyEntry(const std::string& entry);
    void skip(const std::string& entry, std::string reason);
    // The relative folder on the wire of the files in `dir`.
    std::string relativeFolder(const std::string& dir) const;
    void takeVersionOf(const OutgoingTransfer& level);
    void resetForNextFile();
    void addChild(OutgoingTransfer* child);
    void removeChild(OutgoingTransfer* child);
    bool aborted() const { return abort_.stopping(); }

    const std::int32_t serial_;
    std::unique_ptr<TransferRecord> task_;
    std::atomic<std::int32_t> learnedVersion_{0};
    std::atomic<std::int32_t> ownVersion_{kProtocolVersion};
    std::atomic<std::int32_t> fileTaskId_{-1};    // the receiver's task of this file
    std::atomic<std::int32_t> folderTaskId_{-1};  // the receiver's task of the folder
    std::atomic<TransferMode> mode_{TransferMode::kNone};
    bool deleteWhenDone_ = false;
    StopSignal abort_;
    std::atomic<std::int32_t> busy_{0};
    int port_ = 0;
    int controlTimeout_ = kDefaultControlTimeout;
    // The peer tells when it stored a file (ours do): a file counts as sent
    // only on that word.
    bool confirmStored_ = false;
    std::string path_;
    std::string peerAddress_;
    std::string peerName_;
    SendingSocket socket_;
    // A file's data connection, begun once its control connection stands.
    EarlyConnection earlyData_;
    OutgoingTransfer* parent_ = this;
    FolderRecord folderPart_;
    // Folders the walk has entered (device, inode): a link back to one of
    // them would never end.
    std::set<std::pair<dev_t, ino_t>> walked_;

    WorkerThread thread_;
    Event ended_{true};
    // Folder thread: the level clients of the files in flight (at most
    // window_), the one whose progress the row shows, the files sent, and
    // the event their ends set.
    struct InFlight {
        std::unique_ptr<OutgoingTransfer> client;
        bool sending = false;       // started and not yet counted
        std::uint64_t counted = 0;  // of its bytes sent, those in the folder's bytesMoved
    };
    // Adds what a file in flight sent since the last look to the folder's
    // bytes moved.
    void countMoved(InFlight& f);
    std::vector<InFlight> flight_;
    std::size_t window_ = 0;  // 0 until the walk meets its first file
    const OutgoingTransfer* shown_ = nullptr;
    std::int32_t sent_ = 0;
    std::int32_t failure_ = 0;  // the first folder status that ends the walk
    Event fileEnded_;
    // A level client: its folder client's fileEnded_, and the folder client.
    Event* endNotice_ = nullptr;
    OutgoingTransfer* folder_ = nullptr;
    // Folder thread: the walk holds its next file while the files before it
    // end; the first of them to come near its end opens that file's control
    // connection (OpenNextFilesConnection).
    std::atomic<bool> nextFileWaiting_{false};
    EarlyConnection nextControl_;
    // Clients this one runs (its data client, the level clients of a walk),
    // so that Abort reaches them.
    std::mutex childMutex_;
    std::vector<OutgoingTransfer*> children_;
};

}  // namespace velumo
