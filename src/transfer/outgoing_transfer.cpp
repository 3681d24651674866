#include "transfer/outgoing_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>

#include "platform/thread_id.h"
#include "transfer/file_stat.h"
#include "transfer/keys.h"
#include "transfer/own_machine_id.h"
#include "transfer/peer_capabilities.h"

namespace velumo {
namespace {

std::atomic<std::int32_t> gSerial{0};
std::atomic<std::int32_t> gLive{0};

// How long the file thread and the walk wait between looks at a task whose
// worker has not ended yet; an ending worker wakes them at once.
constexpr int kDataPollMs = 200;
constexpr int kLevelPollMs = 300;

constexpr std::uint32_t kSpeedOfEmptyFile = 10485760;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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

// Seconds a transfer has taken, never less than 1.
std::int64_t elapsedSince(std::int64_t start, std::int64_t t, std::int64_t less = 0) {
    return std::max<std::int64_t>(1, t - less - start - 1);
}

// Removes a child from its parent's list before the child is freed, so that
// an Abort from another thread never reaches a freed client.
class ChildScope {
public:
    ChildScope(std::function<void()> release) : release_(std::move(release)) {}
    ~ChildScope() { release_(); }

private:
    std::function<void()> release_;
};

}  // namespace

std::string normalizeSendPath(std::string_view path) {
    std::string p(path);
    if (p.starts_with("file:")) {
        std::size_t i = 5;
        while (i < p.size() && p[i] == '/')
            ++i;
        p = "/" + p.substr(i);
    }
    std::string out;
    out.reserve(p.size());
    for (char c : p) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    return out;
}

OutgoingTransfer::OutgoingTransfer() : serial_(++gSerial), task_(std::make_unique<TransferRecord>()) {
    ++gLive;
    task_->owningClient.store(this);
}

OutgoingTransfer::OutgoingTransfer(std::string path, std::string peerAddress, std::string peerName, int port,
                                   int controlTimeout)
    : OutgoingTransfer() {
    setPath(path);
    setPeer(std::move(peerAddress), std::move(peerName), port);
    controlTimeout_ = controlTimeout;
}

OutgoingTransfer::~OutgoingTransfer() {
    abort();
    joinThread();
    --gLive;
}

std::int32_t OutgoingTransfer::liveClients() { return gLive.load(); }

void OutgoingTransfer::setPath(std::string_view path) { path_ = normalizeSendPath(path); }

void OutgoingTransfer::setPeer(std::string address, std::string name, int port) {
    peerAddress_ = std::move(address);
    peerName_ = std::move(name);
    port_ = port;
}

void OutgoingTransfer::abort() {
    abort_.stop();
    task_->runFlag.store(0);
    socket_.interrupt();
    earlyData_.interrupt();
    nextControl_.interrupt();
    std::lock_guard g(childMutex_);
    for (OutgoingTransfer* child : children_)
        child->abort();
}

void OutgoingTransfer::addChild(OutgoingTransfer* child) {
    std::lock_guard g(childMutex_);
    children_.push_back(child);
    if (aborted())
        child->abort();
}

void OutgoingTransfer::removeChild(OutgoingTransfer* child) {
    std::lock_guard g(childMutex_);
    std::erase(children_, child);
}

void OutgoingTransfer::joinThread() {
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void OutgoingTransfer::prepareTask() {
    TransferRecord& t = *task_;
    const FileDescription d = describeFile(path_);
    const std::string machineId = ownMachineId().substr(0, Handshake::kMachineIdMax);
    const std::string key = fileKey(d, machineId);
    t.keyText.set(key);
    Handshake hs;
    hs.kind = kControlConnection;
    hs.fileKey = key;
    hs.version = ownVersion_.load();
    hs.machineId = machineId;
    t.handshake.set(hs);
    t.runFlag.store(1);
    t.connection.store(&socket_);
    FileInfoPacket info;
    info.file = d;
    t.fileInfo.set(info);
    t.direction.store(Direction::kSending);
    t.size.store(d.size);
    t.startTime.store(now());
    t.peerName.set(peerName_);
    // The whole local path: the description's may have lost leading folders.
    t.displayPath.set(path_);
    t.peerAddress.set(peerAddress_);
    t.version.store(ownVersion_.load());
    t.owningClient.store(this);
    t.skipped.set({});
    t.failedFiles.set({});
    t.bytesMoved.store(0);
    parent_ = this;
}

bool OutgoingTransfer::failStart(const char* text) {
    if (text)
        task_->recordSendError(text, ErrorLevel::kFailed);
    socket_.close();
    task_->workerThreadId.store(0);
    task_->workerThread.store(nullptr);
    task_->finished.store(1);
    busy_.store(0);
    markEnded();
    return false;
}

bool OutgoingTransfer::start(const StartOptions& options) {
    joinThread();
    ended_.reset();
    busy_.store(1);
    deleteWhenDone_ = options.deleteWhenDone;
    bool runInThread = options.runInThread;
    try {
        socket_.create();
    } catch (const SocketError& e) {
        return failStart(e.what());
    }

    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        // No system error for a path of another kind: the message says it.
        task_->recordReason({ReasonOrigin::kThisMachine, exists ? 0 : errno, {}});
        return failStart(send_text::kUnsupportedType);
    }

    if (S_ISDIR(st.st_mode)) {
        folderPart_ = FolderRecord{};
        folderPart_.isFolder = 1;
        folderPart_.localPath = path_;
        folderPart_.folderName = lastComponent(withoutTrailingSlash(path_)) + "\\";
        prepareTask();
        mode_.store(TransferMode::kFolder);
        task_->mode.store(TransferMode::kFolder);
        task_->folderRecord.set(folderPart_);
        runInThread = true;
    } else {
        prepareTask();
        task_->folderRecord.set(FolderRecord{});
        task_->fileInfo.with([&](FileInfoPacket& info) { info.storeAsTemporary = options.storeAsTemporary ? 1 : 0; });
        if (!runInThread)
            return fileThread();
    }

    const bool folder = S_ISDIR(st.st_mode);
    auto body = [this, folder] {
        if (folder)
            folderThread();
        else
            fileThread();
    };
    try {
        if (deleteWhenDone_) {
            // The thread frees the client: nothing here may touch it after.
            WorkerThread(body).detach();
            return true;
        }
        task_->workerThread.store(&thread_);
        thread_ = WorkerThread(body);
    } catch (const std::system_error&) {
        return failStart(send_text::kNoThread);
    }
    return true;
}

void OutgoingTransfer::endOfThread() {
    TransferRecord& t = *task_;
    socket_.close();
    t.workerThreadId.store(0);
    t.workerThread.store(nullptr);
    busy_.store(0);
    t.finished.store(1);
    markEnded();
}

void OutgoingTransfer::markEnded() {
    ended_.set();
    if (endNotice_)
        endNotice_->set();
}

void OutgoingTransfer::connectToPeer() {
    if (!folder_ || !folder_->nextControl_.takeInto(socket_))
        socket_.connect(peerAddress_, static_cast<uint16_t>(port_));
    socket_.tuneForTransfer();
    task_->peerAddress.set(socket_.peerIpText());
}

void OutgoingTransfer::beginHandshake(const char* failureText) {
    TransferRecord& t = *task_;
    const TransferMode m = mode_.load();
    velumo::Handshake hs = t.handshake.get();
    hs.mode = m;
    hs.version = ownVersion_.load();
    hs.referenceTaskId = m == TransferMode::kFileInFolder ? folderTaskId_.load()
                         : m == TransferMode::kSingleFile ? 0
                                                          : fileTaskId_.load();
    t.handshake.set(hs);
    // The first command waits for its echo before its record: bytes sent
    // with it would land in the listener's first-bytes buffer.
    if (!socket_.command(command::kHandshake, timeout::kCommand) || !socket_.put(hs, controlTimeout_))
        throw TransferText(failureText);
}

void OutgoingTransfer::finishHandshake(const char* failureText) {
    TransferRecord& t = *task_;
    const TransferMode m = mode_.load();
    velumo::Handshake hs = t.handshake.get();
    HandshakeReply reply;
    if (!socket_.flush(controlTimeout_) || !socket_.readRecord(reply, controlTimeout_))
        throw TransferText(failureText);
    if (reply.status != kHandshakeAccepted) {
        throw TransferText(failureText);
    }
    learnedVersion_.store(ownVersion_.load());
    t.peerVersion.store(learnedVersion_.load());
    if (reply.kind == kHandshakeReplyKind &&
        (m == TransferMode::kFileInFolder || m == TransferMode::kSingleFile || m == TransferMode::kDataOfSingleFile)) {
        fileTaskId_.store(reply.taskId);
        t.controlReference.store(reply.taskId);
    }
    t.folderReference.store(folderTaskId_.load());
    if (hs.kind == kControlConnection) {
        // The data connection presents this key and names this task.
        hs.connectionKey = reply.connectionKey;
        hs.referenceTaskId = fileTaskId_.load();
        t.handshake.set(hs);
    }
}

std::unique_ptr<OutgoingTransfer> OutgoingTransfer::makeDataClient(const RangeRecord& range) {
    auto d = std::make_unique<OutgoingTransfer>();
    d->path_ = path_;
    d->peerAddress_ = peerAddress_;
    d->peerName_ = peerName_;
    d->port_ = port_;
    d->controlTimeout_ = controlTimeout_;
    d->confirmStored_ = confirmStored_;
    d->socket_.setPipelining(socket_.pipelining());
    d->learnedVersion_.store(learnedVersion_.load());
    d->ownVersion_.store(ownVersion_.load());
    d->fileTaskId_.store(fileTaskId_.load());
    d->folderTaskId_.store(folderTaskId_.load());
    d->mode_.store(mode_.load() == TransferMode::kFileInFolder ? TransferMode::kDataOfFileInFolder : TransferMode::kDataOfSingleFile);
    d->parent_ = this;

    TransferRecord& t = *task_;
    TransferRecord& dt = *d->task_;
    velumo::Handshake hs = t.handshake.get();
    hs.kind = kDataConnection;
    dt.handshake.set(hs);
    const FileInfoPacket info = t.fileInfo.get();
    BlockHeader header;
    header.file = info.file;
    header.range = range;
    dt.blockHeader.set(header);
    dt.resumeReply = t.resumeReply;
    dt.fileInfo.set(info);
    dt.runFlag.store(1);
    dt.connection.store(&d->socket_);
    dt.parentTask.store(&t);
    dt.mode.store(d->mode_.load());
    return d;
}

bool OutgoingTransfer::waitForData(OutgoingTransfer& data) {
    TransferRecord& ft = *task_;
    TransferRecord& dt = *data.task_;
    const std::uint64_t size = ft.size.load();
    const std::int64_t start = ft.startTime.load();
    for (;;) {
        if (aborted())
            return false;
        if (!ft.runFlag.load()) {
            dt.runFlag.store(0);
            return false;
        }
        if (dt.errorLevel.load() >= ErrorLevel::kFailed) {
            ft.recordReason(dt.reason.get());
            ft.recordSendError(dt.message.get(), dt.errorLevel.load());
            ft.endTime.store(now());
            return false;
        }
        // Read before the figures: all the data thread's figures are in
        // place once it says it has finished.
        const bool dataEnded = dt.finished.load() != 0;
        const std::uint64_t bytes = dt.connectionProgress.bytes.load();
        const std::uint64_t offset = dt.connectionProgress.startOffset.load();
        const std::uint64_t done = bytes + offset;
        ft.done.store(done);
        ft.startOffset.store(offset);
        ft.delivered.store(std::min(dt.connectionProgress.acknowledged.load(), bytes) + offset);
        const std::int64_t t = now();
        double percent = 100.0;
        std::uint32_t speed = kSpeedOfEmptyFile;
        if (size != 0) {
            percent = static_cast<double>(done * 100000 / size) / 1000.0;
            speed = static_cast<std::uint32_t>(bytes / static_cast<std::uint64_t>(elapsedSince(start, t)));
        }
        if (done == size && !dataEnded) {
            // Handed over, but not yet known to be stored: the data thread
            // ends once the receiver has taken it all.
            ft.percent.store(100.0);
            data.ended_.wait(kDataPollMs);
            continue;
        }
        if (done == size && dt.errorLevel.load() == ErrorLevel::kNone) {
            if (speed <= 100)
                speed = static_cast<std::uint32_t>(size);
            ft.delivered.store(size);
            ft.speed.store(speed);
            ft.percent.store(100.0);
            ft.endTime.store(t);
            return true;
        }
        ft.speed.store(speed);
        ft.percent.store(percent);
        if (dataEnded) {
            if (dt.errorLevel.load() >= ErrorLevel::kFailed)
                continue;  // recorded just before it ended
            // Neither complete nor failed (the source shrank while it was
            // sent): waiting longer would never end.
            ft.recordSendError(send_text::kDataEndedEarly, ErrorLevel::kFailed);
            ft.endTime.store(t);
            return false;
        }
        data.ended_.wait(kDataPollMs);
    }
}

bool OutgoingTransfer::fileThread() {
    TransferRecord& t = *task_;
    t.workerThreadId.store(currentThreadId());
    bool result = false;
    try {
        // Asked once per peer and run; a folder has asked already.
        confirmStored_ = (peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_)).bits &
                          capability::kStoredConfirmation) != 0;
        connectToPeer();
        FileInfoPacket info = t.fileInfo.get();
        if (!folderPart_.folderName.empty()) {
            mode_.store(TransferMode::kFileInFolder);
            info.relativeFolder = folderPart_.folderName;
        } else {
            mode_.store(TransferMode::kSingleFile);
        }
        t.fileInfo.set(info);
        t.mode.store(mode_.load());

        // The file-info packet does not depend on the handshake reply: with
        // pipelining it goes out together with the handshake.
        const bool early = socket_.pipelining();
        beginHandshake(send_text::kControlHandshake);
        // The peer answers: the data connection's connect goes while the
        // file's description is handed over (unused only when the peer
        // holds the whole file already).
        if (info.file.size != 0)
            earlyData_.begin(peerAddress_, static_cast<std::uint16_t>(port_));
        if (early)
            socket_.request(command::kControlFileInfo, info, timeout::kFileInfo);
        finishHandshake(send_text::kControlHandshake);

        if ((!early && !socket_.request(command::kControlFileInfo, info, timeout::kFileInfo)) ||
            !socket_.echoed(command::kControlFileInfo, timeout::kCommand))
            throw TransferText(send_text::kControlFileInfo);
        ResumeReply resume;
        if (!socket_.readRecord(resume, timeout::kResumeReplyRead))
            throw TransferText(send_text::kControlFileInfo);
        RangeRecord held;  // all zero when nothing is stored
        for (std::int32_t i = 0; i < resume.count; ++i) {
            if (!socket_.readRecord(held, controlTimeout_))
                throw TransferText(send_text::kControlFileInfo);
        }
        resume.count = std::clamp(resume.count, 0, 1);
        t.resumeReply.set(resume);
        t.rangeRecord.set(held);

        const std::uint64_t size = info.file.size;
        if (held.length == size && held.stored == size) {
            earlyData_.close();
            if (confirmStored_ && !socket_.command(command::kConfirmStored, timeout::kCommand))
                throw TransferText(send_text::kControlFileInfo);
            socket_.command(command::kHaveAll, timeout::kCommand);
            result = true;
            if (confirmStored_ && !socket_.awaitStoredConfirmation(t.connectionProgress, t.runFlag, abort_)) {
                if (!aborted())
                    t.recordSendError(socket_.message(), ErrorLevel::kFailed, socket_.lastError());
                result = false;
            }
        } else {
            const RangeRecord range = held.length == size && held.stored < size ? held : RangeRecord::fresh(size);
            t.rangeRecord.set(range);
            std::unique_ptr<OutgoingTransfer> data = makeDataClient(range);
            addChild(data.get());
            ChildScope release([&] {
                removeChild(data.get());
                data.reset();
            });
            data->runDataConnection();
            // The next file of the folder connects while this one ends: a
            // small file is three round trips from its end here, a large
            // one only once its data has arrived.
            if (range.length - range.stored <= kNextFileEarlyBytes)
                openNextFilesConnection();
            socket_.command(command::kWait, timeout::kCommand);
            const bool delivered = waitForData(*data);
            if (delivered)
                openNextFilesConnection();
            if (!aborted()) {
                data->joinThread();
                if (!t.runFlag.load())
                    t.recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
                const TransferRecord& dt = data->task();
                if (dt.errorLevel.load() != ErrorLevel::kNone) {
                    t.recordReason(dt.reason.get());
                    t.recordSendError(dt.message.get(), dt.errorLevel.load());
                }
            }
            result = delivered && !aborted();
            if (result) {
                socket_.writeInt32(command::kFileDone, timeout::kFinish);
                std::int32_t answer;
                socket_.readInt32(answer, timeout::kFinish);
            }
        }
    } catch (const TransferText& e) {
        if (!aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, socket_.lastError());
        result = false;
    } catch (const SocketError& e) {
        if (!aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, e.code());
        result = false;
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!aborted())
            t.recordSendError(send_text::kFileThreadUnexpected, ErrorLevel::kFailed, socket_.lastError());
        result = false;
    }
    // Unused when the file failed before its data or was held whole.
    earlyData_.close();
    endOfThread();
    if (deleteWhenDone_) {
        joinThread();
        delete this;
    }
    return result;
}

void OutgoingTransfer::openNextFilesConnection() {
    if (folder_ && folder_->nextFileWaiting_.exchange(false))
        folder_->nextControl_.begin(peerAddress_, static_cast<std::uint16_t>(port_));
}

void OutgoingTransfer::runDataConnection() {
    if (!parent_->earlyData_.takeInto(socket_)) {
        socket_.create();
        socket_.connect(peerAddress_, static_cast<uint16_t>(port_));
    }
    socket_.tuneForTransfer();
    busy_.store(1);
    ended_.reset();
    task_->workerThread.store(&thread_);
    try {
        thread_ = WorkerThread([this] { dataThread(); });
    } catch (const std::system_error&) {
        task_->workerThread.store(nullptr);
        ended_.set();
        throw TransferText(send_text::kNoThread);
    }
}

void OutgoingTransfer::dataThread() {
    TransferRecord& t = *task_;
    t.workerThreadId.store(currentThreadId());
    // sendfile has no MSG_NOSIGNAL: a peer that is gone must give EPIPE here,
    // not end the process, whether or not the program ignores the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    try {
        // Nothing up to the block header depends on an answer: with
        // pipelining all of it goes out in one write after the echo of 2,
        // and the answers are read in order after.
        const bool early = socket_.pipelining();
        const FileInfoPacket info = t.fileInfo.get();
        const BlockHeader header = t.blockHeader.get();
        beginHandshake(send_text::kDataHandshake);
        if (early) {
            socket_.request(command::kDataFileInfo, info, timeout::kFileInfo);
            if (confirmStored_)
                socket_.requestCode(command::kConfirmStored, timeout::kCommand);
            socket_.request(command::kBlock, header, timeout::kBlockHeader);
        }
        finishHandshake(send_text::kDataHandshake);
        // A receiver that fails a step closes with the later bytes unread;
        // the reset that follows leaves its answer readable before it.
        std::int32_t receiverTask = -1;
        if ((!early && !socket_.request(command::kDataFileInfo, info, timeout::kFileInfo)) ||
            !socket_.echoed(command::kDataFileInfo, timeout::kCommand) ||
            !socket_.readInt32(receiverTask, timeout::kTaskIdReply) || receiverTask < 0)
            throw TransferText(send_text::kDataFileInfo);
        if (confirmStored_) {
            const bool asked = early ? socket_.echoed(command::kConfirmStored, timeout::kCommand)
                                     : socket_.requestCode(command::kConfirmStored, timeout::kCommand);
            if (!asked)
                throw TransferText(send_text::kBlockRequest);
        }
        socket_.setStoredConfirmation(confirmStored_);
        const bool echoed = early ? socket_.echoed(command::kBlock, timeout::kCommand)
                                  : socket_.command(command::kBlock, timeout::kCommand);
        if (!echoed)
            throw TransferText(send_text::kBlockRequest);
        if (socket_.sendBlocks(header, path_, t.connectionProgress, t.runFlag, abort_, controlTimeout_, early)) {
        } else if (!aborted()) {
            t.recordReason(socket_.reason());
            if (t.runFlag.load())
                t.recordSendError(socket_.message(), ErrorLevel::kFailed, socket_.lastError());
            else
                t.recordSendError(send_text::kUserCancelled, ErrorLevel::kCancelled, socket_.lastError());
        }
    } catch (const std::system_error& e) {
        if (!aborted()) {
            t.recordReason({ReasonOrigin::kThisMachine, e.code().value(), {}});
            t.recordSendError(std::strerror(e.code().value()), ErrorLevel::kSystem);
        }
    } catch (const TransferText& e) {
        if (!aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, socket_.lastError());
    } catch (const SocketError& e) {
        if (!aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, e.code());
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!aborted())
            t.recordSendError(send_text::kDataThreadUnexpected, ErrorLevel::kFailed, socket_.lastError());
    }
    endOfThread();
}

void OutgoingTransfer::folderThread() {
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
                send = !aborted() && learnedVersion_.load() > kLastVersionWithoutFolderFailures;
            } else {
                const std::int64_t end = now();
                t.endTime.store(end);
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

void OutgoingTransfer::resetForNextFile() {
    fileTaskId_.store(-1);
    folderTaskId_.store(-1);
    learnedVersion_.store(0);
    ownVersion_.store(kProtocolVersion);
    abort_.reset();
    busy_.store(0);
    deleteWhenDone_ = false;
    folderPart_ = FolderRecord{};
    task_->clear();
    task_->owningClient.store(this);
}

std::string OutgoingTransfer::relativeFolder(const std::string& dir) const {
    std::string rel = folderPart_.folderName;
    std::string root = withoutTrailingSlash(folderPart_.localPath);
    if (root.back() != '/')
        root += '/';
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
        std::string sub = dir.substr(root.size());
        std::replace(sub.begin(), sub.end(), '/', '\\');
        rel += sub;
    }
    return rel;
}

void OutgoingTransfer::takeVersionOf(const OutgoingTransfer& level) {
    TransferRecord& t = *task_;
    const std::int32_t v = level.learnedVersion();
    if (t.peerVersion.load() == 0 && v != 0) {
        t.peerVersion.store(v);
        learnedVersion_.store(v);
    }
}

void OutgoingTransfer::skip(const std::string& entry, std::string reason) {
    task_->skipped.with([&](std::vector<SkippedEntry>& list) { list.push_back({entry, std::move(reason)}); });
}

OutgoingTransfer::EntryKind OutgoingTransfer::classifyEntry(const std::string& entry) {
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

std::size_t OutgoingTransfer::folderWindow() const {
    const PeerCapabilities peer = peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_));
    if (peer.strict())
        return 1;
    return std::min(kFolderFilesInFlight, static_cast<std::size_t>(peer.folderFilesInFlight));
}

std::int32_t OutgoingTransfer::sendFolderFiles(const std::string& top) {
    flight_.clear();
    window_ = 0;
    shown_ = nullptr;
    sent_ = 0;
    failure_ = 0;
    // However the walk ends, no level client outlives it.
    ChildScope release([&] { releaseFlight(); });
    std::int32_t r = walkFolder(top);
    // The files still in flight end before the folder status goes out.
    const std::int32_t last = land(0);
    if (r == 0)
        r = last;
    return r < 0 ? r : sent_;
}

void OutgoingTransfer::releaseFlight() {
    for (InFlight& f : flight_) {
        if (aborted())
            f.client->abort();
        f.client->joinThread();
        takeVersionOf(*f.client);
        removeChild(f.client.get());
    }
    flight_.clear();
    shown_ = nullptr;
    nextFileWaiting_.store(false);
    nextControl_.close();
}

std::int32_t OutgoingTransfer::walkFolder(const std::string& dir) {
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
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        if (aborted() || !ft.runFlag.load())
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

std::int32_t OutgoingTransfer::sendFolderFile(const std::string& entry, const std::string& dir) {
    if (window_ == 0)
        window_ = folderWindow();
    // Room for this file: a strict peer gets the next file only once the
    // one before has ended.
    nextFileWaiting_.store(true);
    if (const std::int32_t r = land(window_ - 1); r < 0)
        return r;

    InFlight* slot = nullptr;
    for (InFlight& f : flight_)
        if (!f.sending) {
            slot = &f;
            break;
        }
    if (!slot) {
        auto made = std::make_unique<OutgoingTransfer>();
        made->setPeer(peerAddress_, peerName_, port_);
        made->controlTimeout_ = controlTimeout_;
        made->socket_.setPipelining(socket_.pipelining());
        made->endNotice_ = &fileEnded_;
        made->folder_ = this;
        addChild(made.get());
        flight_.push_back({std::move(made), false});
        slot = &flight_.back();
    }
    OutgoingTransfer* level = slot->client.get();
    level->joinThread();
    level->resetForNextFile();
    level->setPath(entry);
    level->folderPart_.localPath = dir;
    level->folderPart_.folderName = relativeFolder(dir);
    level->learnedVersion_.store(learnedVersion_.load());
    level->ownVersion_.store(ownVersion_.load());
    level->fileTaskId_.store(fileTaskId_.load());
    level->folderTaskId_.store(folderTaskId_.load());
    level->mode_.store(mode_.load());
    // A file that could not even start is left out, as one that vanished.
    if (!level->start())
        return 0;
    slot->sending = true;
    slot->counted = 0;
    // The row shows the file started last.
    show(*level);
    return 0;
}

void OutgoingTransfer::show(const OutgoingTransfer& level) {
    TransferRecord& ft = *task_;
    const TransferRecord& lt = level.task();
    ft.size.store(lt.size.load());
    ft.displayPath.set(lt.displayPath.get());
    ft.peerAddress.set(lt.peerAddress.get());
    ft.finishedAsPath.set(lt.finishedAsPath.get());
    ft.storedAsPath.set(lt.storedAsPath.get());
    shown_ = &level;
}

std::int32_t OutgoingTransfer::land(std::size_t most) {
    TransferRecord& ft = *task_;
    for (;;) {
        // Reset before the look: an end that comes after it sets it again.
        fileEnded_.reset();
        if (aborted() || !ft.runFlag.load())
            return stopFlight(failure_);
        std::size_t inFlight = 0;
        for (InFlight& f : flight_) {
            if (!f.sending)
                continue;
            OutgoingTransfer* level = f.client.get();
            countMoved(f);
            if (!level->ended_.isSet()) {
                ++inFlight;
                continue;
            }
            const TransferRecord& lt = level->task();
            if (level == shown_)
                ft.showProgressOf(lt);
            if (lt.errorLevel.load() != ErrorLevel::kNone) {
                ft.failedFiles.with([&](std::vector<SkippedEntry>& list) {
                    list.push_back({lt.displayPath.get(), lt.message.get()});
                });
                if (failure_ == 0) {
                    FailureReason why = lt.reason.get();
                    why.file = lt.displayPath.get();
                    ft.recordReason(std::move(why));
                    ft.recordSendError(lt.message.get(), ErrorLevel::kFailed);
                    failure_ = folder_status::kFileFailed;
                }
            } else {
                ft.filesDone.fetchAdd(1);
                ft.bytesDone.fetchAdd(lt.size.load());
                ++sent_;
            }
            level->joinThread();
            takeVersionOf(*level);
            f.sending = false;
            if (level == shown_)
                shown_ = nullptr;
        }
        // Another file in flight takes the place of one that ended.
        for (const InFlight& f : flight_)
            if (!shown_ && f.sending)
                show(*f.client);
        if (shown_)
            ft.showProgressOf(shown_->task());
        // After a failure no file starts; the walk ends once none is left.
        if (failure_ != 0 && (most > 0 || inFlight == 0))
            return failure_;
        if (inFlight <= most)
            return 0;
        fileEnded_.wait(kLevelPollMs);
    }
}

void OutgoingTransfer::countMoved(InFlight& f) {
    const TransferRecord& lt = f.client->task();
    const std::uint64_t done = lt.delivered.load();
    const std::uint64_t offset = lt.startOffset.load();
    const std::uint64_t sent = done > offset ? done - offset : 0;
    if (sent > f.counted) {
        task_->bytesMoved.fetchAdd(sent - f.counted);
        f.counted = sent;
    }
}

std::int32_t OutgoingTransfer::stopFlight(std::int32_t earlier) {
    for (InFlight& f : flight_) {
        if (!f.sending)
            continue;
        f.client->task().runFlag.store(0);
        if (aborted())
            f.client->abort();
        f.client->joinThread();
        takeVersionOf(*f.client);
        f.sending = false;
    }
    shown_ = nullptr;
    if (earlier != 0)
        return earlier;
    if (!aborted())
        task_->recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
    failure_ = folder_status::kCancelled;
    return failure_;
}

}  // namespace velumo
