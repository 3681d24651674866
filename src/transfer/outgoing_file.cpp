#include "transfer/outgoing_file.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/thread_id.h"
#include "transfer/peer_capabilities.h"

namespace velumo {
namespace {

// How long the file thread waits between looks at its data connection when
// that has not ended yet; an ending data connection wakes it at once.
constexpr int kDataPollMs = 200;

constexpr std::uint32_t kSpeedOfEmptyFile = 10485760;

}  // namespace

OutgoingFile::OutgoingFile() = default;

OutgoingFile::OutgoingFile(std::string path, std::string peerAddress, std::string peerName, int port,
                           int controlTimeout) {
    setPath(path);
    setPeer(std::move(peerAddress), std::move(peerName), port);
    controlTimeout_ = controlTimeout;
}

OutgoingFile::OutgoingFile(SendingFolder& folder, std::size_t slot, std::string peerAddress, std::string peerName,
                           int port, int controlTimeout, bool pipelining)
    : folder_(&folder), slot_(slot) {
    setPeer(std::move(peerAddress), std::move(peerName), port);
    controlTimeout_ = controlTimeout;
    socket_.setPipelining(pipelining);
}

OutgoingFile::~OutgoingFile() { stopAndJoin(); }

bool OutgoingFile::sends(const struct stat& st) const { return S_ISREG(st.st_mode); }

void OutgoingFile::prepare() {
    control_ = this;
    task_->folderRecord.set(FolderRecord{});
    tellFolder();
}

bool OutgoingFile::sendInFolder(const std::string& path, const Place& place) {
    joinThread();
    fileTaskId_.store(-1);
    stop_.reset();
    task_->clear();
    setPath(path);
    folderPart_ = FolderRecord{};
    folderPart_.localPath = place.localFolder;
    folderPart_.folderName = place.wireFolder;
    learnedVersion_.store(place.learnedVersion);
    ownVersion_.store(place.ownVersion);
    folderTaskId_.store(place.folderTaskId);
    mode_.store(place.mode);
    return start();
}

FileNews OutgoingFile::news() const {
    const TransferRecord& t = *task_;
    FileNews n;
    n.display = t.displayPath.get();
    n.peerAddress = t.peerAddress.get();
    n.size = t.size.load();
    n.done = t.done.load();
    n.startOffset = t.startOffset.load();
    n.delivered = t.delivered.load();
    n.speed = t.speed.load();
    n.percent = t.percent.load();
    n.outcome = t.errorLevel.load();
    n.message = t.message.get();
    n.reason = t.reason.get();
    n.learnedVersion = learnedVersion_.load();
    return n;
}

void OutgoingFile::tellFolder() {
    if (folder_)
        folder_->fileProgressed(slot_, news());
}

void OutgoingFile::markEnded() {
    if (folder_) {
        FileNews last = news();
        last.ended = true;
        folder_->fileEnded(slot_, last);
    }
    OutgoingSend::markEnded();
}

std::unique_ptr<OutgoingFile> OutgoingFile::makeDataClient(const RangeRecord& range) {
    auto d = std::unique_ptr<OutgoingFile>(new OutgoingFile());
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
    d->control_ = this;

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
    dt.connection.store(&d->socket_);
    dt.parentTask.store(&t);
    dt.mode.store(d->mode_.load());
    return d;
}

bool OutgoingFile::waitForData(OutgoingFile& data) {
    TransferRecord& ft = *task_;
    TransferRecord& dt = *data.task_;
    const std::uint64_t size = ft.size.load();
    const std::int64_t start = ft.startTime.load();
    for (;;) {
        if (aborted())
            return false;
        if (stop_.stopping()) {
            data.cancel();
            return false;
        }
        if (dt.errorLevel.load() >= ErrorLevel::kFailed) {
            ft.recordReason(dt.reason.get());
            ft.recordSendError(dt.message.get(), dt.errorLevel.load());
            ft.endTime.store(sendClock());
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
        const std::int64_t t = sendClock();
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
            tellFolder();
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
        tellFolder();
        data.ended_.wait(kDataPollMs);
    }
}

void OutgoingFile::recordCaught(const char* unexpected) {
    TransferRecord& t = *task_;
    if (aborted())
        return;
    try {
        throw;
    } catch (const TransferText& e) {
        t.recordSendError(e.what(), ErrorLevel::kFailed, socket_.lastError());
    } catch (const SocketError& e) {
        t.recordSendError(e.what(), ErrorLevel::kFailed, e.code());
    } catch (const std::exception&) {
        // The thread's entry: escaping, it would end the process.
        t.recordSendError(unexpected, ErrorLevel::kFailed, socket_.lastError());
    }
}

void OutgoingFile::fileThread() {
    TransferRecord& t = *task_;
    t.workerThreadId.store(currentThreadId());
    try {
        // Asked once per peer and run; a folder has asked already.
        confirmStored_ = (peerCapabilities(peerAddress_, port_, peerIdentity(peerAddress_)).bits &
                          capability::kStoredConfirmation) != 0;
        connectToPeer(folder_ && folder_->takeEarlyConnection(socket_));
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
            if (confirmStored_ && !socket_.awaitStoredConfirmation(t.connectionProgress, stop_)) {
                if (!aborted())
                    t.recordSendError(socket_.message(), ErrorLevel::kFailed, socket_.lastError());
            }
        } else {
            const RangeRecord range = held.length == size && held.stored < size ? held : RangeRecord::fresh(size);
            t.rangeRecord.set(range);
            std::unique_ptr<OutgoingFile> data = makeDataClient(range);
            addChild(data.get());
            ScopeExit release([&] {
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
                if (stop_.stopping())
                    t.recordSendError(send_text::kSendCancelled, ErrorLevel::kCancelled);
                const TransferRecord& dt = data->task();
                if (dt.errorLevel.load() != ErrorLevel::kNone) {
                    t.recordReason(dt.reason.get());
                    t.recordSendError(dt.message.get(), dt.errorLevel.load());
                }
            }
            if (delivered && !aborted()) {
                socket_.writeInt32(command::kFileDone, timeout::kFinish);
                std::int32_t answer;
                socket_.readInt32(answer, timeout::kFinish);
            }
        }
    } catch (const std::exception&) {
        recordCaught(send_text::kFileThreadUnexpected);
    }
    // Unused when the file failed before its data or was held whole.
    earlyData_.close();
    endOfThread();
}

void OutgoingFile::openNextFilesConnection() {
    if (folder_)
        folder_->fileNearItsEnd();
}

void OutgoingFile::runDataConnection() {
    if (!control_->earlyData_.takeInto(socket_)) {
        socket_.create();
        socket_.connect(peerAddress_, static_cast<uint16_t>(port_));
    }
    socket_.tuneForTransfer();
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

void OutgoingFile::dataThread() {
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
        if (socket_.sendBlocks(header, path_, t.connectionProgress, stop_, controlTimeout_, early)) {
        } else if (!aborted()) {
            t.recordReason(socket_.reason());
            if (!stop_.stopping())
                t.recordSendError(socket_.message(), ErrorLevel::kFailed, socket_.lastError());
            else
                t.recordSendError(send_text::kUserCancelled, ErrorLevel::kCancelled, socket_.lastError());
        }
    } catch (const std::system_error& e) {
        if (!aborted()) {
            t.recordReason({ReasonOrigin::kThisMachine, e.code().value(), {}});
            t.recordSendError(std::strerror(e.code().value()), ErrorLevel::kSystem);
        }
    } catch (const std::exception&) {
        recordCaught(send_text::kDataThreadUnexpected);
    }
    endOfThread();
}

}  // namespace velumo
