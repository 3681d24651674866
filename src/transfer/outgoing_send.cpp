/*
 * Holds what the kinds of sends have in common, from the path to the end of the thread.
 * makeOutgoing picks the class; start joins an earlier run, checks the path, fills the record and
 * starts a thread that calls run. That thread connects, may shake hands in two halves and closes
 * with endOfThread, while a start that fails leaves the same finished state through failStart.
 * abort can come from another thread: it interrupts the sockets and passes on to the children
 * under childMutex_.
 */
#include "transfer/outgoing_send.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <ctime>
#include <system_error>

#include "transfer/file_stat.h"
#include "transfer/keys.h"
#include "transfer/outgoing_file.h"
#include "transfer/outgoing_folder.h"
#include "transfer/own_machine_id.h"

namespace velumo {
namespace {

std::atomic<std::int32_t> gLive{0};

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

std::unique_ptr<OutgoingSend> makeOutgoing(std::string_view path, std::string peerAddress, std::string peerName,
                                           int port, int controlTimeout) {
    const std::string normal = normalizeSendPath(path);
    struct stat st {};
    // stat follows links, so a link to a folder is sent as a folder. A path that does not exist
    // becomes an OutgoingFile, whose start then fails with the system's error.
    if (::stat(normal.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::make_unique<OutgoingFolder>(normal, std::move(peerAddress), std::move(peerName), port,
                                                controlTimeout);
    return std::make_unique<OutgoingFile>(normal, std::move(peerAddress), std::move(peerName), port,
                                          controlTimeout);
}

OutgoingSend::OutgoingSend() : task_(std::make_unique<TransferRecord>()) { ++gLive; }

OutgoingSend::~OutgoingSend() { --gLive; }

// For the destructors of derived classes: the thread runs their code, so it must have ended before
// their members go.
void OutgoingSend::stopAndJoin() {
    abort();
    joinThread();
}

std::int32_t OutgoingSend::liveClients() { return gLive.load(); }

void OutgoingSend::setPeer(std::string address, std::string name, int port) {
    peerAddress_ = std::move(address);
    peerName_ = std::move(name);
    port_ = port;
}

void OutgoingSend::abort() {
    // The stop is marked before the sockets are interrupted, so a thread thrown out of a socket
    // call finds aborted() true and can leave the error unrecorded.
    stop_.abort();
    socket_.interrupt();
    interruptConnections();
    std::lock_guard g(childMutex_);
    for (OutgoingSend* child : children_)
        child->abort();
}

void OutgoingSend::addChild(OutgoingSend* child) {
    std::lock_guard g(childMutex_);
    children_.push_back(child);
    // An abort that went through children_ before the child was added has missed it; this look
    // catches that case.
    if (aborted())
        child->abort();
}

void OutgoingSend::removeChild(OutgoingSend* child) {
    std::lock_guard g(childMutex_);
    std::erase(children_, child);
}

void OutgoingSend::joinThread() {
    if (!thread_.joinable())
        return;
    // A thread cannot join itself, so a send restarted or destroyed from its own thread lets go of
    // it instead.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void OutgoingSend::prepareTask() {
    TransferRecord& t = *task_;
    const FileDescription d = describeFile(path_);
    // Cut before the key is made, so the key and the handshake carry the same id.
    const std::string machineId = ownMachineId().substr(0, Handshake::kMachineIdMax);
    const std::string key = fileKey(d, machineId);
    t.keyText.set(key);
    Handshake hs;
    hs.kind = kControlConnection;
    hs.fileKey = key;
    hs.version = ownVersion_.load();
    hs.machineId = machineId;
    t.handshake.set(hs);
    stop_.rearm();
    t.connection.store(&socket_);
    FileInfoPacket info;
    info.file = d;
    t.fileInfo.set(info);
    t.direction.store(Direction::kSending);
    t.size.store(d.size);
    t.startTime.store(sendClock());
    t.peerName.set(peerName_);
    // The whole local path: the description's may have lost leading folders.
    t.displayPath.set(path_);
    t.peerAddress.set(peerAddress_);
    t.version.store(ownVersion_.load());
    t.skipped.set({});
    t.failedFiles.set({});
    t.bytesMoved.store(0);
}

bool OutgoingSend::failStart(const char* text) {
    if (text)
        task_->recordSendError(text, ErrorLevel::kFailed);
    socket_.close();
    task_->workerThreadId.store(0);
    task_->workerThread.store(nullptr);
    task_->finished.store(1);
    markEnded();
    return false;
}

bool OutgoingSend::start() {
    // The earlier run still uses the socket and the record, so it ends before either is set up
    // again.
    joinThread();
    ended_.reset();
    try {
        socket_.create();
    } catch (const SocketError& e) {
        return failStart(e.what());
    }
    struct stat st {};
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists || !sends(st)) {
        // No system error for a path of another kind: the message says it.
        task_->recordReason({ReasonOrigin::kThisMachine, exists ? 0 : errno, {}});
        return failStart(send_text::kUnsupportedType);
    }
    prepareTask();
    prepare();
    try {
        // Stored before the thread starts: endOfThread clears the pointer, and a short run could
        // otherwise have its null overwritten afterwards.
        task_->workerThread.store(&thread_);
        thread_ = WorkerThread([this] { run(); });
    } catch (const std::system_error&) {
        return failStart(send_text::kNoThread);
    }
    return true;
}

void OutgoingSend::endOfThread() {
    TransferRecord& t = *task_;
    socket_.close();
    t.workerThreadId.store(0);
    t.workerThread.store(nullptr);
    t.finished.store(1);
    markEnded();
}

void OutgoingSend::connectToPeer(bool connected) {
    if (!connected)
        socket_.connect(peerAddress_, static_cast<uint16_t>(port_));
    socket_.tuneForTransfer();
    task_->peerAddress.set(socket_.peerIpText());
}

void OutgoingSend::beginHandshake(const char* failureText) {
    TransferRecord& t = *task_;
    const TransferMode m = mode_.load();
    velumo::Handshake hs = t.handshake.get();
    hs.mode = m;
    hs.version = ownVersion_.load();
    // A file of a folder names the folder's task, a single file has none yet and sends 0, and
    // other modes name the file's own task.
    hs.referenceTaskId = m == TransferMode::kFileInFolder ? folderTaskId_.load()
                         : m == TransferMode::kSingleFile ? 0
                                                          : fileTaskId_.load();
    t.handshake.set(hs);
    // The first command waits for its echo before its record: bytes sent
    // with it would land in the listener's first-bytes buffer.
    if (!socket_.command(command::kHandshake, timeout::kCommand) || !socket_.put(hs, controlTimeout_))
        throw TransferText(failureText);
}

void OutgoingSend::finishHandshake(const char* failureText) {
    TransferRecord& t = *task_;
    const TransferMode m = mode_.load();
    velumo::Handshake hs = t.handshake.get();
    HandshakeReply reply;
    // The flush comes first: a record still held back would leave both sides waiting for each
    // other.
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

std::int64_t sendClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t elapsedSince(std::int64_t start, std::int64_t t, std::int64_t less) {
    // Never below 1, so it can be a divisor: from 100 to 160 with nothing taken off gives 59, and
    // from 100 to 101, or after the clock was set back, gives 1.
    return std::max<std::int64_t>(1, t - less - start - 1);
}

}  // namespace velumo
