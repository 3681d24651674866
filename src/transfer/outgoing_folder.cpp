/*
 * Sends a directory tree to a peer. The folder thread announces the folder on a connection of its
 * own, walks the tree depth first in sorted order and gives regular files to OutgoingFile objects,
 * which work in slots of flight_ on their own threads. These leave their news in their slot under
 * newsMutex_; the walk picks it up in land, which waits for room, counts ended files and writes
 * the folder's record. The folder's status goes out last, when no file is in flight any more. A
 * stop or a failed file ends the walk.
 */
#include "transfer/outgoing_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/thread_id.h"
#include "transfer/peer_capabilities.h"

namespace velumo {
namespace {

// How long the walk waits between looks at its files in flight; a file's
// end wakes it at once.
constexpr int kLevelPollMs = 300;

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string childPath(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

OutgoingFolder::OutgoingFolder(std::string path, std::string peerAddress, std::string peerName, int port,
                               int controlTimeout) {
    setPath(path);
    setPeer(std::move(peerAddress), std::move(peerName), port);
    controlTimeout_ = controlTimeout;
}

// Joined here and not in the base: the thread works on flight_ and nextControl_, and abort reaches
// nextControl_ through the virtual interruptConnections, which a base destructor could no longer
// call.
OutgoingFolder::~OutgoingFolder() { stopAndJoin(); }

bool OutgoingFolder::sends(const struct stat& st) const { return S_ISDIR(st.st_mode); }

// Called by start after prepareTask and before the thread exists, so the plain folderPart_ needs
// no lock. For "/home/photos/" the name becomes "photos\", the prefix that relativeFolder puts
// before each path below.
void OutgoingFolder::prepare() {
    folderPart_ = FolderRecord{};
    folderPart_.isFolder = 1;
    folderPart_.localPath = path_;
    folderPart_.folderName = lastComponent(withoutTrailingSlash(path_)) + "\\";
    mode_.store(TransferMode::kFolder);
    task_->mode.store(TransferMode::kFolder);
    task_->folderRecord.set(folderPart_);
}

void OutgoingFolder::fileProgressed(std::size_t slot, const FileNews& news) {
    std::lock_guard lock(newsMutex_);
    flight_[slot].news = news;
}

// The news is stored before the event is set, so a walk woken by it finds the file ended.
void OutgoingFolder::fileEnded(std::size_t slot, const FileNews& news) {
    {
        std::lock_guard lock(newsMutex_);
        flight_[slot].news = news;
    }
    fileEnded_.set();
}

FileNews OutgoingFolder::newsOf(std::size_t slot) {
    std::lock_guard lock(newsMutex_);
    return flight_[slot].news;
}

void OutgoingFolder::fileNearItsEnd() {
    // The exchange lets one file through for each time sendFolderFile raises the flag; several
    // files ending together would otherwise begin the same connection more than once.
    if (nextFileWaiting_.exchange(false))
        nextControl_.begin(peerAddress_, static_cast<std::uint16_t>(port_));
}

void OutgoingFolder::folderThread() {
    TransferRecord& t = *task_;
    t.workerThreadId.store(currentThreadId());
    try {
        bool connected = false;
        try {
            connectToPeer();
            connected = true;
        } catch (const SocketError& e) {
            // No folder connection: the folder fails here, with its text.
            if (!aborted())
                t.recordSendError(send_text::kFolderConnect, ErrorLevel::kSystem, e.code());
        }
        if (connected) {
            try {
                if (socket_.command(command::kFolder, timeout::kCommand)) {
                    socket_.writeRecord(t.folderRecord.get(), timeout::kFolderRecord);
                    std::int32_t id = -1;
                    if (socket_.readInt32(id, timeout::kTaskIdReply)) {
                        fileTaskId_.store(id);
                        folderTaskId_.store(id);
                        t.controlReference.store(id);
                        t.folderReference.store(id);
                    }
                }
            } catch (const SocketError&) {
                // The files go out on connections of their own all the same.
            }
            walked_.clear();
            const std::string top = withoutTrailingSlash(folderPart_.localPath);
            struct stat st {};
            if (::stat(top.c_str(), &st) == 0)
                walked_.insert({st.st_dev, st.st_ino});
            const std::int32_t n = sendFolderFiles(top);
            std::int32_t status = 0;
            bool send = false;
            if (n == 0) {
                status = folder_status::kEmpty;
                send = !aborted();
            } else if (n < 0) {
                status = n;
                // A failure status goes only to a peer whose version is known to take one;
                // learnedVersion_ is filled by takeVersion from the files' news.
                send = !aborted() && learnedVersion_.load() > kLastVersionWithoutFolderFailures;
            } else {
                const std::int64_t end = sendClock();
                t.endTime.store(end);
                // One second is taken off for every ten files, and the result is at least 1, so
                // the division is defined. With 25 files from second 100 to 131 the divisor is 131
                // - 2 - 100 - 1 = 28.
                const auto divisor = static_cast<std::uint64_t>(elapsedSince(t.startTime.load(), end, n / 10));
                t.speed.store(static_cast<std::uint32_t>(t.bytesDone.load() / divisor));
                status = n;
                send = true;
            }
            if (send) {
                try {
                    socket_.writeInt32(status, timeout::kFinish);
                    std::int32_t answer;
                    socket_.readInt32(answer, timeout::kFinish);
                } catch (const SocketError&) {
                    // The files are what counts; the peer may have gone.
                }
            }
        }
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!aborted())
            t.recordSendError(send_text::kFileThreadUnexpected, ErrorLevel::kFailed);
    }
    endOfThread();
}

// With the local path "/home/photos", the folder "/home/photos/2020/may" gives "photos\2020\may"
// and the top folder itself gives "photos\".
std::string OutgoingFolder::relativeFolder(const std::string& dir) const {
    std::string rel = folderPart_.folderName;
    std::string root = withoutTrailingSlash(folderPart_.localPath);
    // The root is compared with its slash, so "/home/photos2" does not pass for a folder inside
    // "/home/photos".
    if (root.back() != '/')
        root += '/';
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
        std::string sub = dir.substr(root.size());
        std::replace(sub.begin(), sub.end(), '/', '\\');
        rel += sub;
    }
    return rel;
}

void OutgoingFolder::takeVersion(std::int32_t learned) {
    TransferRecord& t = *task_;
    if (t.peerVersion.load() == 0 && learned != 0) {
        t.peerVersion.store(learned);
        learnedVersion_.store(learned);
    }
}

void OutgoingFolder::skip(const std::string& entry, std::string reason) {
    task_->skipped.with([&](std::vector<SkippedEntry>& list) { list.push_back({entry, std::move(reason)}); });
}

// lstat tells whether the entry is a link, then stat replaces st with what the link leads to; from
// there on a link is treated as its target.
OutgoingFolder::EntryKind OutgoingFolder::classifyEntry(const std::string& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        skip(entry, std::strerror(errno));
        return EntryKind::kSkipped;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(entry.c_str(), &st) != 0) {
        skip(entry, errno == ENOENT ? "broken link" : std::string("link: ") + std::strerror(errno));
        return EntryKind::kSkipped;
    }
    // Tested before the open: opening a named pipe for reading would block until a writer came.
    if (S_ISREG(st.st_mode)) {
        // A file that cannot be read is skipped and named before its
        // transfer starts, not found out in the middle of the folder.
        const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            skip(entry, std::strerror(errno));
            return EntryKind::kSkipped;
        }
        ::close(fd);
        return EntryKind::kFile;
    }
    if (S_ISDIR(st.st_mode)) {
        // Recognised by device and inode, not by path. With a folder "a" and a link "b" to it, "a"
        // is walked and "b" skipped. Files are not checked this way, so two hard links to one file
        // are both sent.
        if (!walked_.insert({st.st_dev, st.st_ino}).second) {
            skip(entry, link ? "link to a folder already sent (a loop)" : "folder already sent");
            return EntryKind::kSkipped;
        }
        return EntryKind::kFolder;
    }
    skip(entry, S_ISFIFO(st.st_mode)   ? "named pipe"
                : S_ISSOCK(st.st_mode) ? "socket"
                                       : "device");
    return EntryKind::kSkipped;
}

std::size_t OutgoingFolder::folderWindow() const {
    const PeerCapabilities peer = peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_));
    if (peer.strict())
        return 1;
    return std::min(kFolderFilesInFlight, static_cast<std::size_t>(peer.folderFilesInFlight));
}

std::int32_t OutgoingFolder::sendFolderFiles(const std::string& top) {
    used_ = 0;
    window_ = 0;
    shown_ = kNoSlot;
    sent_ = 0;
    failure_ = 0;
    // However the walk ends, none of its files outlives it.
    ScopeExit release([&] { releaseFlight(); });
    std::int32_t r = walkFolder(top);
    // The files still in flight end before the folder status goes out.
    const std::int32_t last = land(0);
    // An error of the walk is kept over that of the last wait. land(0) runs after a failed walk
    // too, as land with room to spare returns on a failure while other files are still sending.
    if (r == 0)
        r = last;
    return r < 0 ? r : sent_;
}

// Joins each file before its slot is emptied, since its thread still reports into flight_. Without
// an abort a file left in flight is waited for to its own end.
void OutgoingFolder::releaseFlight() {
    for (std::size_t i = 0; i < used_; ++i) {
        InFlight& f = flight_[i];
        if (aborted())
            f.file->abort();
        f.file->joinThread();
        takeVersion(newsOf(i).learnedVersion);
        // Taken off the list before it is destroyed: abort goes through children_ from other
        // threads and would meet a dangling pointer.
        removeChild(f.file.get());
        f.file.reset();
        f.sending = false;
    }
    used_ = 0;
    shown_ = kNoSlot;
    // Cleared after the joins: until then a file near its end could still begin nextControl_.
    nextFileWaiting_.store(false);
    nextControl_.close();
}

std::int32_t OutgoingFolder::walkFolder(const std::string& dir) {
    TransferRecord& ft = *task_;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    } else if (const int error = errno; dir != withoutTrailingSlash(folderPart_.localPath)) {
        // A folder inside that cannot be listed is skipped and named, as a
        // special file is; the rest of the tree still goes.
        skip(dir, std::strerror(error));
        return 0;
    } else {
        // The folder itself cannot be listed: nothing of it can be sent.
        ft.recordReason({ReasonOrigin::kThisMachine, error, {}});
        ft.recordSendError(std::strerror(error), ErrorLevel::kSystem);
        return folder_status::kFileFailed;
    }
    // The list is read in full and the directory closed before the descent, so deep trees do not
    // hold one open descriptor per level. Sorting makes the order independent of the file system;
    // it goes by bytes, "B" before "a".
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        if (stop_.stopping())
            break;
        const std::string entry = childPath(dir, name);
        const EntryKind kind = classifyEntry(entry);
        if (kind == EntryKind::kSkipped)
            continue;
        const std::int32_t r = kind == EntryKind::kFolder ? walkFolder(entry) : sendFolderFile(entry, dir);
        if (r < 0)
            return r;
    }
    return 0;
}

std::int32_t OutgoingFolder::sendFolderFile(const std::string& entry, const std::string& dir) {
    if (window_ == 0)
        window_ = folderWindow();
    // Room for this file: a strict peer gets the next file only once the
    // one before has ended.
    nextFileWaiting_.store(true);
    // With a window of 8 this waits until at most 7 are in flight, with a window of 1 until none
    // is.
    if (const std::int32_t r = land(window_ - 1); r < 0)
        return r;

    std::size_t slot = 0;
    // land has left at most window_ - 1 slots sending, so a free one is found below window_ and
    // the index stays inside flight_.
    while (slot < used_ && flight_[slot].sending)
        ++slot;
    InFlight& f = flight_[slot];
    // The OutgoingFile of a slot is made once and used again for later files; only a new slot
    // needs the child entry that lets abort reach it.
    if (slot == used_) {
        f.file = std::make_unique<OutgoingFile>(static_cast<SendingFolder&>(*this), slot, peerAddress_, peerName_,
                                                port_, controlTimeout_, socket_.pipelining());
        addChild(f.file.get());
        ++used_;
    }
    f.file->joinThread();
    {
        // Old news must go first: its ended mark would make land count the new file as finished at
        // once.
        std::lock_guard lock(newsMutex_);
        f.news = FileNews{};
    }
    OutgoingFile::Place place;
    place.localFolder = dir;
    place.wireFolder = relativeFolder(dir);
    place.learnedVersion = learnedVersion_.load();
    place.ownVersion = ownVersion_.load();
    place.folderTaskId = folderTaskId_.load();
    place.mode = mode_.load();
    // A file that could not even start is left out, as one that vanished.
    if (!f.file->sendInFolder(entry, place))
        return 0;
    f.sending = true;
    f.counted = 0;
    // The row shows the file started last.
    show(slot);
    return 0;
}

void OutgoingFolder::show(std::size_t slot) {
    TransferRecord& ft = *task_;
    const FileNews n = newsOf(slot);
    ft.size.store(n.size);
    ft.displayPath.set(n.display);
    ft.peerAddress.set(n.peerAddress);
    shown_ = slot;
}

void OutgoingFolder::showProgress(const FileNews& n) {
    TransferRecord& ft = *task_;
    ft.speed.store(n.speed);
    ft.done.store(n.done);
    ft.startOffset.store(n.startOffset);
    ft.percent.store(n.percent);
}

std::int32_t OutgoingFolder::land(std::size_t most) {
    TransferRecord& ft = *task_;
    for (;;) {
        // Reset before the look: an end that comes after it sets it again.
        fileEnded_.reset();
        if (stop_.stopping())
            return stopFlight(failure_);
        std::size_t inFlight = 0;
        for (std::size_t i = 0; i < used_; ++i) {
            InFlight& f = flight_[i];
            if (!f.sending)
                continue;
            // Only the figures of a file still in flight, the whole news of one that ended.
            FileNews n;
            {
                // The lock covers only the copy. Joining a file while holding it could deadlock,
                // as the file's thread takes the same lock to tell its news.
                std::lock_guard lock(newsMutex_);
                if (f.news.ended) {
                    n = f.news;
                } else {
                    n.delivered = f.news.delivered;
                    n.startOffset = f.news.startOffset;
                }
            }
            // Counted before the end is looked at, so the last bytes of a file that ended are
            // included, failed or not.
            countMoved(f, n);
            if (!n.ended) {
                ++inFlight;
                continue;
            }
            if (i == shown_)
                showProgress(n);
            if (n.outcome != ErrorLevel::kNone) {
                ft.failedFiles.with([&](std::vector<SkippedEntry>& list) { list.push_back({n.display, n.message}); });
                // Each failed file is listed, but the first one alone sets the reason and the text
                // of the folder.
                if (failure_ == 0) {
                    FailureReason why = n.reason;
                    why.file = n.display;
                    ft.recordReason(std::move(why));
                    ft.recordSendError(n.message, ErrorLevel::kFailed);
                    failure_ = folder_status::kFileFailed;
                }
            } else {
                ft.filesDone.fetchAdd(1);
                ft.bytesDone.fetchAdd(n.size);
                ++sent_;
            }
            f.file->joinThread();
            takeVersion(n.learnedVersion);
            f.sending = false;
            if (i == shown_)
                shown_ = kNoSlot;
        }
        // Another file in flight takes the place of one that ended.
        for (std::size_t i = 0; i < used_ && shown_ == kNoSlot; ++i)
            if (flight_[i].sending)
                show(i);
        if (shown_ != kNoSlot)
            showProgress(newsOf(shown_));
        // After a failure no file starts; the walk ends once none is left.
        if (failure_ != 0 && (most > 0 || inFlight == 0))
            return failure_;
        if (inFlight <= most)
            return 0;
        fileEnded_.wait(kLevelPollMs);
    }
}

// delivered includes what the peer had before. With startOffset 1000, delivered 1500 and counted
// 300, the file sent 500, so 200 is added and counted becomes 500. A figure that falls back takes
// nothing off.
void OutgoingFolder::countMoved(InFlight& f, const FileNews& n) {
    const std::uint64_t sent = n.delivered > n.startOffset ? n.delivered - n.startOffset : 0;
    if (sent > f.counted) {
        task_->bytesMoved.fetchAdd(sent - f.counted);
        f.counted = sent;
    }
}

// Called again by the final land(0), this time with failure_ already set, so the cancel text is
// recorded once. An earlier failure keeps its status and text.
std::int32_t OutgoingFolder::stopFlight(std::int32_t earlier) {
    for (std::size_t i = 0; i < used_; ++i) {
        InFlight& f = flight_[i];
        if (!f.sending)
            continue;
        f.file->cancel();
        if (aborted())
            f.file->abort();
        f.file->joinThread();
        takeVersion(newsOf(i).learnedVersion);
        f.sending = false;
    }
    shown_ = kNoSlot;
    if (earlier != 0)
        return earlier;
    if (!aborted())
        task_->recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
    failure_ = folder_status::kCancelled;
    return failure_;
}

}  // namespace velumo
