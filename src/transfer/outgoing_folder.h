#pragma once
// A folder sent to a peer: a folder connection (the folder thread) that
// walks the tree and sends its files, several in flight. The files tell the
// folder what happened to them; the folder alone writes its record: the
// file its row shows, its counts and its bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <sys/types.h>

#include "transfer/early_connection.h"
#include "transfer/outgoing_file.h"

namespace velumo {

class OutgoingFolder final : public OutgoingSend, private SendingFolder {
public:
    // Files of one folder we keep in flight at most, towards a peer that
    // takes at least as many (ours take 32): on a link with a real round
    // trip the files in flight are what hides it. Each opens two
    // connections, which the receiver's listen backlog (128) holds; a
    // connect it dropped would wait a second for its SYN to be sent again.
    static constexpr std::size_t kFolderFilesInFlight = 32;

    OutgoingFolder(std::string path, std::string peerAddress, std::string peerName, int port,
                   int controlTimeout = kDefaultControlTimeout);
    ~OutgoingFolder() override;

private:
    bool sends(const struct stat& st) const override;
    void prepare() override;
    void run() override { folderThread(); }
    void interruptConnections() override { nextControl_.interrupt(); }

    // What the files tell.
    void fileProgressed(std::size_t slot, const FileNews& news) override;
    void fileEnded(std::size_t slot, const FileNews& news) override;
    bool takeEarlyConnection(SendingSocket& into) override { return nextControl_.takeInto(into); }
    void fileNearItsEnd() override;

    void folderThread();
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
    void releaseFlight();
    // The folder's row shows the file of `slot`.
    void show(std::size_t slot);
    void showProgress(const FileNews& news);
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
    void takeVersion(std::int32_t learned);

    FolderRecord folderPart_;
    // Folders the walk has entered (device, inode): a link back to one of
    // them would never end.
    std::set<std::pair<dev_t, ino_t>> walked_;

    // The files in flight (at most window_), each in a slot of its own that
    // never moves, so that its file can tell it while others start.
    struct InFlight {
        std::unique_ptr<OutgoingFile> file;
        bool sending = false;       // started and not yet counted
        std::uint64_t counted = 0;  // of its bytes sent, those in the folder's bytesMoved
        FileNews news;              // what its file told last (under newsMutex_)
    };
    FileNews newsOf(std::size_t slot);
    // Adds what a file in flight sent since the last look to the folder's
    // bytes moved.
    void countMoved(InFlight& f, const FileNews& news);
    static constexpr std::size_t kNoSlot = kFolderFilesInFlight;
    std::array<InFlight, kFolderFilesInFlight> flight_;
    std::size_t used_ = 0;    // slots with a file
    std::size_t window_ = 0;  // 0 until the walk meets its first file
    std::size_t shown_ = kNoSlot;
    std::int32_t sent_ = 0;
    std::int32_t failure_ = 0;  // the first folder status that ends the walk
    std::mutex newsMutex_;
    // Set by every file's end.
    Event fileEnded_;
    // The walk holds its next file while the files before it end; the first
    // of them to come near its end opens that file's control connection.
    std::atomic<bool> nextFileWaiting_{false};
    EarlyConnection nextControl_;
};

}  // namespace velumo
