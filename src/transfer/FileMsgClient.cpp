#include "transfer/FileMsgClient.h"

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

// Used when the size is 0, where bytes divided by seconds would say nothing.
constexpr std::uint32_t kSpeedOfEmptyFile = 10485760;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Takes off one slash at most and leaves "/" whole, so the root does not become an empty path.
std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A path ending in a slash gives an empty name, so callers strip that slash first.
std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Needs a non-empty dir. The test keeps entries of the root from starting with two slashes.
std::string childPath(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Seconds a transfer has taken, never less than 1.
std::int64_t elapsedSince(std::int64_t start, std::int64_t t, std::int64_t less = 0) {
    // Start 100 and t 111 give 10. The same second for both would give -1, which is raised to 1,
    // so the result can be used as a divisor.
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

FileMsgClient::FileMsgClient() : serial_(++gSerial), task_(std::make_unique<TransferTask>()) {
    ++gLive;
    task_->owningClient.store(this);
}

FileMsgClient::FileMsgClient(std::string path, std::string peerAddress, std::string peerName, int port,
                             int controlTimeout)
    : FileMsgClient() {
    SetPath(path);
    SetPeer(std::move(peerAddress), std::move(peerName), port);
    controlTimeout_ = controlTimeout;
}

// Abort comes first: it interrupts a thread blocked on the socket, which JoinThread would
// otherwise wait for. The members are destroyed only after that thread has ended.
FileMsgClient::~FileMsgClient() {
    Abort();
    JoinThread();
    --gLive;
}

std::int32_t FileMsgClient::LiveClients() { return gLive.load(); }

void FileMsgClient::SetPath(std::string_view path) { path_ = normalizeSendPath(path); }

void FileMsgClient::SetPeer(std::string address, std::string name, int port) {
    peerAddress_ = std::move(address);
    peerName_ = std::move(name);
    port_ = port;
}

void FileMsgClient::Abort() {
    abort_.stop();
    task_->runFlag.store(0);
    socket_.Interrupt();
    earlyData_.interrupt();
    nextControl_.interrupt();
    std::lock_guard g(childMutex_);
    for (FileMsgClient* child : children_)
        child->Abort();
}

void FileMsgClient::AddChild(FileMsgClient* child) {
    std::lock_guard g(childMutex_);
    children_.push_back(child);
    // Abort sets its flag before it takes this mutex. It therefore either finds the new child in
    // the list, or has set the flag in time for this test; a child added late is not missed.
    if (Aborted())
        child->Abort();
}

// Waits while an Abort goes through the list. Once this returns, the parent's Abort can no longer
// reach the child, and only then may it be freed.
void FileMsgClient::RemoveChild(FileMsgClient* child) {
    std::lock_guard g(childMutex_);
    std::erase(children_, child);
}

void FileMsgClient::JoinThread() {
    if (!thread_.joinable())
        return;
    // A thread cannot join itself. This happens when the client is freed from its own worker, so
    // the handle is let go instead.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void FileMsgClient::PrepareTask() {
    TransferTask& t = *task_;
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

bool FileMsgClient::FailStart(const char* text) {
    if (text)
        task_->recordSendError(text, ErrorLevel::kFailed);
    socket_.Close();
    task_->sendPhase.store(SendPhase::kClosed);
    task_->workerThreadId.store(0);
    task_->workerThread.store(nullptr);
    task_->finished.store(1);
    busy_.store(0);
    MarkEnded();
    return false;
}

bool FileMsgClient::Start(const StartOptions& options) {
    JoinThread();
    ended_.reset();
    busy_.store(1);
    deleteWhenDone_ = options.deleteWhenDone;
    bool runInThread = options.runInThread;
    try {
        socket_.Create();
    } catch (const YSocketError& e) {
        return FailStart(e.what());
    }

    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
        // No system error for a path of another kind: the message says it.
        task_->recordReason({ReasonOrigin::kThisMachine, exists ? 0 : errno, {}});
        return FailStart(send_text::kUnsupportedType);
    }

    if (S_ISDIR(st.st_mode)) {
        folderPart_ = FolderRecord{};
        folderPart_.isFolder = 1;
        folderPart_.localPath = path_;
        folderPart_.folderName = lastComponent(withoutTrailingSlash(path_)) + "\\";
        PrepareTask();
        mode_.store(TransferMode::kFolder);
        task_->mode.store(TransferMode::kFolder);
        task_->folderRecord.set(folderPart_);
        runInThread = true;
    } else {
        PrepareTask();
        task_->folderRecord.set(FolderRecord{});
        task_->fileInfo.with([&](FileInfoPacket& info) { info.storeAsTemporary = options.storeAsTemporary ? 1 : 0; });
        if (!runInThread)
            return FileThread();
    }

    const bool folder = S_ISDIR(st.st_mode);
    auto body = [this, folder] {
        if (folder)
            FolderThread();
        else
            FileThread();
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
        return FailStart(send_text::kNoThread);
    }
    return true;
}

void FileMsgClient::EndOfThread() {
    TransferTask& t = *task_;
    socket_.Close();
    t.sendPhase.store(SendPhase::kClosed);
    t.workerThreadId.store(0);
    t.workerThread.store(nullptr);
    busy_.store(0);
    t.finished.store(1);
    MarkEnded();
}

void FileMsgClient::MarkEnded() {
    ended_.set();
    if (endNotice_)
        endNotice_->set();
}

void FileMsgClient::ConnectToPeer() {
    if (!folder_ || !folder_->nextControl_.takeInto(socket_))
        socket_.Connect(peerAddress_, static_cast<uint16_t>(port_));
    socket_.TuneForTransfer();
    task_->peerAddress.set(socket_.PeerIpText());
}

void FileMsgClient::BeginHandshake(const char* failureText) {
    TransferTask& t = *task_;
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
    if (!socket_.Command(command::kHandshake, timeout::kCommand) || !socket_.Put(hs, controlTimeout_))
        throw TransferText(failureText);
}

void FileMsgClient::FinishHandshake(const char* failureText) {
    TransferTask& t = *task_;
    const TransferMode m = mode_.load();
    velumo::Handshake hs = t.handshake.get();
    HandshakeReply reply;
    if (!socket_.Flush(controlTimeout_) || !socket_.ReadRecord(reply, controlTimeout_))
        throw TransferText(failureText);
    if (reply.status != kHandshakeAccepted) {
        t.addPhase(SendPhase::kRefusedByPeer);
        throw TransferText(failureText);
    }
    t.addPhase(SendPhase::kAcceptedByPeer);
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

std::unique_ptr<FileMsgClient> FileMsgClient::MakeDataClient(const RangeRecord& range) {
    auto d = std::make_unique<FileMsgClient>();
    d->path_ = path_;
    d->peerAddress_ = peerAddress_;
    d->peerName_ = peerName_;
    d->port_ = port_;
    d->controlTimeout_ = controlTimeout_;
    d->confirmStored_ = confirmStored_;
    d->socket_.SetPipelining(socket_.Pipelining());
    d->learnedVersion_.store(learnedVersion_.load());
    d->ownVersion_.store(ownVersion_.load());
    d->fileTaskId_.store(fileTaskId_.load());
    d->folderTaskId_.store(folderTaskId_.load());
    d->mode_.store(mode_.load() == TransferMode::kFileInFolder ? TransferMode::kDataOfFileInFolder : TransferMode::kDataOfSingleFile);
    d->parent_ = this;

    TransferTask& t = *task_;
    TransferTask& dt = *d->task_;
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

bool FileMsgClient::WaitForData(FileMsgClient& data) {
    TransferTask& ft = *task_;
    TransferTask& dt = *data.task_;
    const std::uint64_t size = ft.size.load();
    const std::int64_t start = ft.startTime.load();
    for (;;) {
        if (Aborted())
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

bool FileMsgClient::FileThread() {
    TransferTask& t = *task_;
    t.workerThreadId.store(currentThreadId());
    bool result = false;
    try {
        // Asked once per peer and run; a folder has asked already.
        confirmStored_ = (peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_)).bits &
                          capability::kStoredConfirmation) != 0;
        ConnectToPeer();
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
        const bool early = socket_.Pipelining();
        BeginHandshake(send_text::kControlHandshake);
        // The peer answers: the data connection's connect goes while the
        // file's description is handed over (unused only when the peer
        // holds the whole file already).
        if (info.file.size != 0)
            earlyData_.begin(peerAddress_, static_cast<std::uint16_t>(port_));
        if (early)
            socket_.Request(command::kControlFileInfo, info, timeout::kFileInfo);
        FinishHandshake(send_text::kControlHandshake);

        if ((!early && !socket_.Request(command::kControlFileInfo, info, timeout::kFileInfo)) ||
            !socket_.Echoed(command::kControlFileInfo, timeout::kCommand))
            throw TransferText(send_text::kControlFileInfo);
        ResumeReply resume;
        if (!socket_.ReadRecord(resume, timeout::kResumeReplyRead))
            throw TransferText(send_text::kControlFileInfo);
        RangeRecord held;  // all zero when nothing is stored
        for (std::int32_t i = 0; i < resume.count; ++i) {
            if (!socket_.ReadRecord(held, controlTimeout_))
                throw TransferText(send_text::kControlFileInfo);
        }
        resume.count = std::clamp(resume.count, 0, 1);
        t.resumeReply.set(resume);
        t.rangeRecord.set(held);

        const std::uint64_t size = info.file.size;
        if (held.length == size && held.stored == size) {
            earlyData_.close();
            if (confirmStored_ && !socket_.Command(command::kConfirmStored, timeout::kCommand))
                throw TransferText(send_text::kControlFileInfo);
            socket_.Command(command::kHaveAll, timeout::kCommand);
            result = true;
            if (confirmStored_ && !socket_.AwaitStoredConfirmation(t.connectionProgress, t.runFlag, abort_)) {
                if (!Aborted())
                    t.recordSendError(socket_.Message(), ErrorLevel::kFailed, socket_.LastError());
                result = false;
            }
        } else {
            const RangeRecord range = held.length == size && held.stored < size ? held : RangeRecord::fresh(size);
            t.rangeRecord.set(range);
            std::unique_ptr<FileMsgClient> data = MakeDataClient(range);
            AddChild(data.get());
            ChildScope release([&] {
                RemoveChild(data.get());
                data.reset();
            });
            data->RunDataConnection();
            // The next file of the folder connects while this one ends: a
            // small file is three round trips from its end here, a large
            // one only once its data has arrived.
            if (range.length - range.stored <= kNextFileEarlyBytes)
                OpenNextFilesConnection();
            socket_.Command(command::kWait, timeout::kCommand);
            const bool delivered = WaitForData(*data);
            if (delivered)
                OpenNextFilesConnection();
            if (!Aborted()) {
                data->JoinThread();
                if (!t.runFlag.load())
                    t.recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
                const TransferTask& dt = data->Task();
                if (dt.errorLevel.load() != ErrorLevel::kNone) {
                    t.recordReason(dt.reason.get());
                    t.recordSendError(dt.message.get(), dt.errorLevel.load());
                }
            }
            result = delivered && !Aborted();
            if (result) {
                socket_.WriteInt32(command::kFileDone, timeout::kFinish);
                std::int32_t answer;
                socket_.ReadInt32(answer, timeout::kFinish);
            }
        }
    } catch (const TransferText& e) {
        if (!Aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, socket_.LastError());
        result = false;
    } catch (const YSocketError& e) {
        if (!Aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, e.code());
        result = false;
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!Aborted())
            t.recordSendError(send_text::kFileThreadUnexpected, ErrorLevel::kFailed, socket_.LastError());
        result = false;
    }
    // Unused when the file failed before its data or was held whole.
    earlyData_.close();
    EndOfThread();
    if (deleteWhenDone_) {
        JoinThread();
        delete this;
    }
    return result;
}

void FileMsgClient::OpenNextFilesConnection() {
    if (folder_ && folder_->nextFileWaiting_.exchange(false))
        folder_->nextControl_.begin(peerAddress_, static_cast<std::uint16_t>(port_));
}

void FileMsgClient::RunDataConnection() {
    if (!parent_->earlyData_.takeInto(socket_)) {
        socket_.Create();
        socket_.Connect(peerAddress_, static_cast<uint16_t>(port_));
    }
    socket_.TuneForTransfer();
    busy_.store(1);
    ended_.reset();
    task_->workerThread.store(&thread_);
    try {
        thread_ = WorkerThread([this] { DataThread(); });
    } catch (const std::system_error&) {
        task_->workerThread.store(nullptr);
        ended_.set();
        throw TransferText(send_text::kNoThread);
    }
}

void FileMsgClient::DataThread() {
    TransferTask& t = *task_;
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
        const bool early = socket_.Pipelining();
        const FileInfoPacket info = t.fileInfo.get();
        const BlockHeader header = t.blockHeader.get();
        BeginHandshake(send_text::kDataHandshake);
        if (early) {
            socket_.Request(command::kDataFileInfo, info, timeout::kFileInfo);
            if (confirmStored_)
                socket_.RequestCode(command::kConfirmStored, timeout::kCommand);
            socket_.Request(command::kBlock, header, timeout::kBlockHeader);
        }
        FinishHandshake(send_text::kDataHandshake);
        // A receiver that fails a step closes with the later bytes unread;
        // the reset that follows leaves its answer readable before it.
        std::int32_t receiverTask = -1;
        if ((!early && !socket_.Request(command::kDataFileInfo, info, timeout::kFileInfo)) ||
            !socket_.Echoed(command::kDataFileInfo, timeout::kCommand) ||
            !socket_.ReadInt32(receiverTask, timeout::kTaskIdReply) || receiverTask < 0)
            throw TransferText(send_text::kDataFileInfo);
        if (confirmStored_) {
            const bool asked = early ? socket_.Echoed(command::kConfirmStored, timeout::kCommand)
                                     : socket_.RequestCode(command::kConfirmStored, timeout::kCommand);
            if (!asked)
                throw TransferText(send_text::kBlockRequest);
        }
        socket_.SetStoredConfirmation(confirmStored_);
        const bool echoed = early ? socket_.Echoed(command::kBlock, timeout::kCommand)
                                  : socket_.Command(command::kBlock, timeout::kCommand);
        if (!echoed)
            throw TransferText(send_text::kBlockRequest);
        t.addPhase(SendPhase::kBlockBegun);
        if (socket_.SendBlocks(header, path_, t.connectionProgress, t.runFlag, abort_, controlTimeout_, early)) {
            t.addPhase(SendPhase::kBlockEnded);
        } else if (!Aborted()) {
            t.recordReason(socket_.Reason());
            if (t.runFlag.load())
                t.recordSendError(socket_.Message(), ErrorLevel::kFailed, socket_.LastError());
            else
                t.recordSendError(send_text::kUserCancelled, ErrorLevel::kCancelled, socket_.LastError());
            t.addPhase(SendPhase::kBlockEnded);
        }
    } catch (const std::system_error& e) {
        if (!Aborted()) {
            t.recordReason({ReasonOrigin::kThisMachine, e.code().value(), {}});
            t.recordSendError(std::strerror(e.code().value()), ErrorLevel::kSystem);
        }
    } catch (const TransferText& e) {
        if (!Aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, socket_.LastError());
    } catch (const YSocketError& e) {
        if (!Aborted())
            t.recordSendError(e.what(), ErrorLevel::kFailed, e.code());
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!Aborted())
            t.recordSendError(send_text::kDataThreadUnexpected, ErrorLevel::kFailed, socket_.LastError());
    }
    EndOfThread();
}

void FileMsgClient::FolderThread() {
    TransferTask& t = *task_;
    t.workerThreadId.store(currentThreadId());
    try {
        bool connected = false;
        try {
            ConnectToPeer();
            connected = true;
        } catch (const YSocketError& e) {
            // No folder connection: the folder fails here, with its text.
            if (!Aborted())
                t.recordSendError(send_text::kFolderConnect, ErrorLevel::kSystem, e.code());
        }
        if (connected) {
            try {
                if (socket_.Command(command::kFolder, timeout::kCommand)) {
                    socket_.WriteRecord(t.folderRecord.get(), timeout::kFolderRecord);
                    std::int32_t id = -1;
                    if (socket_.ReadInt32(id, timeout::kTaskIdReply)) {
                        fileTaskId_.store(id);
                        folderTaskId_.store(id);
                        t.controlReference.store(id);
                        t.folderReference.store(id);
                    }
                }
            } catch (const YSocketError&) {
                // The files go out on connections of their own all the same.
            }
            walked_.clear();
            const std::string top = withoutTrailingSlash(folderPart_.localPath);
            struct stat st {};
            if (::stat(top.c_str(), &st) == 0)
                walked_.insert({st.st_dev, st.st_ino});
            const std::int32_t n = SendFolderFiles(top);
            std::int32_t status = 0;
            bool send = false;
            if (n == 0) {
                status = folder_status::kEmpty;
                send = !Aborted();
            } else if (n < 0) {
                status = n;
                send = !Aborted() && learnedVersion_.load() > kLastVersionWithoutFolderFailures;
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
                    socket_.WriteInt32(status, timeout::kFinish);
                    std::int32_t answer;
                    socket_.ReadInt32(answer, timeout::kFinish);
                } catch (const YSocketError&) {
                    // The files are what counts; the peer may have gone.
                }
            }
        }
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        if (!Aborted())
            t.recordSendError(send_text::kFileThreadUnexpected, ErrorLevel::kFailed);
    }
    EndOfThread();
}

void FileMsgClient::ResetForNextFile() {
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

// Gives the folder as the peer sees it, with backslashes and starting at the sent folder. With
// "/home/a/photos" as the top, "/home/a/photos/2024/may" gives "photos\2024\may", and the top
// itself gives "photos\".
std::string FileMsgClient::RelativeFolder(const std::string& dir) const {
    std::string rel = folderPart_.folderName;
    std::string root = withoutTrailingSlash(folderPart_.localPath);
    // The closing slash keeps a neighbour such as "/home/a/photos2" from matching as a subfolder.
    if (root.back() != '/')
        root += '/';
    if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0) {
        std::string sub = dir.substr(root.size());
        std::replace(sub.begin(), sub.end(), '/', '\\');
        rel += sub;
    }
    return rel;
}

void FileMsgClient::TakeVersionOf(const FileMsgClient& level) {
    TransferTask& t = *task_;
    const std::int32_t v = level.LearnedVersion();
    // Only the first version learned is taken; later files do not replace it.
    if (t.peerVersion.load() == 0 && v != 0) {
        t.peerVersion.store(v);
        learnedVersion_.store(v);
    }
}

// Notes an entry that is left out. This is no error: the walk goes on and the folder can still
// succeed.
void FileMsgClient::Skip(const std::string& entry, std::string reason) {
    task_->skipped.with([&](std::vector<SkippedEntry>& list) { list.push_back({entry, std::move(reason)}); });
}

FileMsgClient::EntryKind FileMsgClient::ClassifyEntry(const std::string& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        Skip(entry, std::strerror(errno));
        return EntryKind::kSkipped;
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && ::stat(entry.c_str(), &st) != 0) {
        Skip(entry, errno == ENOENT ? "broken link" : std::string("link: ") + std::strerror(errno));
        return EntryKind::kSkipped;
    }
    if (S_ISREG(st.st_mode)) {
        // A file that cannot be read is skipped and named before its
        // transfer starts, not found out in the middle of the folder.
        const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            Skip(entry, std::strerror(errno));
            return EntryKind::kSkipped;
        }
        ::close(fd);
        return EntryKind::kFile;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!walked_.insert({st.st_dev, st.st_ino}).second) {
            Skip(entry, link ? "link to a folder already sent (a loop)" : "folder already sent");
            return EntryKind::kSkipped;
        }
        return EntryKind::kFolder;
    }
    Skip(entry, S_ISFIFO(st.st_mode)   ? "named pipe"
                : S_ISSOCK(st.st_mode) ? "socket"
                                       : "device");
    return EntryKind::kSkipped;
}

std::size_t FileMsgClient::FolderWindow() const {
    const PeerCapabilities peer = peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_));
    if (peer.strict())
        return 1;
    return std::min(kFolderFilesInFlight, static_cast<std::size_t>(peer.folderFilesInFlight));
}

std::int32_t FileMsgClient::SendFolderFiles(const std::string& top) {
    flight_.clear();
    window_ = 0;
    shown_ = nullptr;
    sent_ = 0;
    failure_ = 0;
    // However the walk ends, no level client outlives it.
    ChildScope release([&] { ReleaseFlight(); });
    std::int32_t r = WalkFolder(top);
    // The files still in flight end before the folder status goes out.
    const std::int32_t last = Land(0);
    if (r == 0)
        r = last;
    return r < 0 ? r : sent_;
}

void FileMsgClient::ReleaseFlight() {
    for (InFlight& f : flight_) {
        if (Aborted())
            f.client->Abort();
        f.client->JoinThread();
        TakeVersionOf(*f.client);
        RemoveChild(f.client.get());
    }
    flight_.clear();
    shown_ = nullptr;
    nextFileWaiting_.store(false);
    nextControl_.close();
}

std::int32_t FileMsgClient::WalkFolder(const std::string& dir) {
    TransferTask& ft = *task_;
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
        Skip(dir, std::strerror(error));
        return 0;
    } else {
        // The folder itself cannot be listed: nothing of it can be sent.
        ft.recordReason({ReasonOrigin::kThisMachine, error, {}});
        ft.recordSendError(std::strerror(error), ErrorLevel::kSystem);
        return folder_status::kFileFailed;
    }
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        if (Aborted() || !ft.runFlag.load())
            break;
        const std::string entry = childPath(dir, name);
        const EntryKind kind = ClassifyEntry(entry);
        if (kind == EntryKind::kSkipped)
            continue;
        const std::int32_t r = kind == EntryKind::kFolder ? WalkFolder(entry) : SendFolderFile(entry, dir);
        if (r < 0)
            return r;
    }
    return 0;
}

std::int32_t FileMsgClient::SendFolderFile(const std::string& entry, const std::string& dir) {
    if (window_ == 0)
        window_ = FolderWindow();
    // Room for this file: a strict peer gets the next file only once the
    // one before has ended.
    nextFileWaiting_.store(true);
    if (const std::int32_t r = Land(window_ - 1); r < 0)
        return r;

    InFlight* slot = nullptr;
    for (InFlight& f : flight_)
        if (!f.sending) {
            slot = &f;
            break;
        }
    if (!slot) {
        auto made = std::make_unique<FileMsgClient>();
        made->SetPeer(peerAddress_, peerName_, port_);
        made->controlTimeout_ = controlTimeout_;
        made->socket_.SetPipelining(socket_.Pipelining());
        made->endNotice_ = &fileEnded_;
        made->folder_ = this;
        AddChild(made.get());
        flight_.push_back({std::move(made), false});
        slot = &flight_.back();
    }
    FileMsgClient* level = slot->client.get();
    level->JoinThread();
    level->ResetForNextFile();
    level->SetPath(entry);
    level->folderPart_.localPath = dir;
    level->folderPart_.folderName = RelativeFolder(dir);
    level->learnedVersion_.store(learnedVersion_.load());
    level->ownVersion_.store(ownVersion_.load());
    level->fileTaskId_.store(fileTaskId_.load());
    level->folderTaskId_.store(folderTaskId_.load());
    level->mode_.store(mode_.load());
    // A file that could not even start is left out, as one that vanished.
    if (!level->Start())
        return 0;
    slot->sending = true;
    slot->counted = 0;
    // The row shows the file started last.
    Show(*level);
    return 0;
}

void FileMsgClient::Show(const FileMsgClient& level) {
    TransferTask& ft = *task_;
    const TransferTask& lt = level.Task();
    ft.size.store(lt.size.load());
    ft.displayPath.set(lt.displayPath.get());
    ft.peerAddress.set(lt.peerAddress.get());
    ft.finishedAsPath.set(lt.finishedAsPath.get());
    ft.storedAsPath.set(lt.storedAsPath.get());
    shown_ = &level;
}

std::int32_t FileMsgClient::Land(std::size_t most) {
    TransferTask& ft = *task_;
    for (;;) {
        // Reset before the look: an end that comes after it sets it again.
        fileEnded_.reset();
        if (Aborted() || !ft.runFlag.load())
            return StopFlight(failure_);
        std::size_t inFlight = 0;
        for (InFlight& f : flight_) {
            if (!f.sending)
                continue;
            FileMsgClient* level = f.client.get();
            CountMoved(f);
            if (!level->ended_.isSet()) {
                ++inFlight;
                continue;
            }
            const TransferTask& lt = level->Task();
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
            level->JoinThread();
            TakeVersionOf(*level);
            f.sending = false;
            if (level == shown_)
                shown_ = nullptr;
        }
        // Another file in flight takes the place of one that ended.
        for (const InFlight& f : flight_)
            if (!shown_ && f.sending)
                Show(*f.client);
        if (shown_)
            ft.showProgressOf(shown_->Task());
        // After a failure no file starts; the walk ends once none is left.
        if (failure_ != 0 && (most > 0 || inFlight == 0))
            return failure_;
        if (inFlight <= most)
            return 0;
        fileEnded_.wait(kLevelPollMs);
    }
}

void FileMsgClient::CountMoved(InFlight& f) {
    const TransferTask& lt = f.client->Task();
    const std::uint64_t done = lt.delivered.load();
    const std::uint64_t offset = lt.startOffset.load();
    const std::uint64_t sent = done > offset ? done - offset : 0;
    if (sent > f.counted) {
        task_->bytesMoved.fetchAdd(sent - f.counted);
        f.counted = sent;
    }
}

std::int32_t FileMsgClient::StopFlight(std::int32_t earlier) {
    for (InFlight& f : flight_) {
        if (!f.sending)
            continue;
        f.client->Task().runFlag.store(0);
        if (Aborted())
            f.client->Abort();
        f.client->JoinThread();
        TakeVersionOf(*f.client);
        f.sending = false;
    }
    shown_ = nullptr;
    if (earlier != 0)
        return earlier;
    if (!Aborted())
        task_->recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
    failure_ = folder_status::kCancelled;
    return failure_;
}

}  // namespace velumo
