#include "transfer/receive_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "platform/little_endian.h"
#include "platform/debug_output.h"
#include "platform/encoding.h"
#include "platform/socket_errors.h"
#include "platform/thread_id.h"
#include "transfer/keys.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

// What a task's handshake kind holds until a handshake arrives.
constexpr std::int32_t kNoHandshakeKind = -10;
// Speed shown for an empty file.
constexpr std::uint32_t kEmptyFileSpeed = 10485760;

// A failure of a step, recorded on the task as it stands.
class StepFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Seconds since `start` less one, never below 1.
std::int64_t elapsedSince(std::int64_t start) {
    const std::int64_t e = now() - start - 1;
    return e < 1 ? 1 : e;
}

template <class R>
bool readRecord(ReceivingSocket& socket, R& out, int t) {
    Image<R::kSize> image;
    if (socket.readIn(image.data(), static_cast<int>(image.size()), t) != static_cast<int>(image.size()))
        return false;
    out = R::decode(image);
    return true;
}

bool readInt32(ReceivingSocket& socket, std::int32_t& out, int t) {
    Image<4> image;
    if (socket.readIn(image.data(), 4, t) != 4)
        return false;
    out = decodeInt32(image);
    return true;
}

}  // namespace

// What one connection has shown so far, for the order of its commands.
struct ReceiveService::Connection {
    enum Handshaken {
        kNone,
        kControl,
        kData
    };

    ReceivingSocket& socket;
    std::string peer;
    TransferRecord* task = nullptr;
    Handshaken handshake = kNone;
    bool haveFile = false;       // a file-info step succeeded
    bool folder = false;         // a folder connection: its linked tasks are its files
    bool confirmStored = false;  // the sender asked to be told when its file is stored
    bool finishing = false;      // its file is finished here (command 1 or 7)
};

ReceiveService::ReceiveService(SettingsStore& options)
    : options_(options), ownTable_(std::make_unique<ReceiveRegistry>()), table_(*ownTable_), hosts_(hostTable()) {}

ReceiveService::ReceiveService(SettingsStore& options, ReceiveRegistry& table, HostTable& hosts)
    : options_(options), table_(table), hosts_(hosts) {}

bool ReceiveService::setOwner(Listener* listener) {
    owner_ = listener;
    return true;
}

SaveSettings ReceiveService::settings() const {
    SaveSettings s;
    s.saveFolder = options_.saveDir();
    s.dataFolder = options_.dataFolder();
    s.dirTimeType = options_.dirTimeType.load();
    s.autoRecv = options_.autoRecv.load();
    return s;
}

std::string ReceiveService::hostName(std::string_view address) const {
    return hostNameOf(hosts_, address);
}

void ReceiveService::announce(TransferRecord& task) {
    if (!observer_)
        return;
    task.reported.with([&](bool& added, bool& ended) {
        if (ended)
            return;
        if (added) {
            observer_->progressed(task.reportKey.load(), task.report());
            return;
        }
        added = true;
        const TransferReport r = task.report();
        observer_->added(task.reportKey.load(), r);
        if (r.ended) {
            ended = true;
            observer_->ended(task.reportKey.load(), r);
        }
    });
}

void ReceiveService::tellProgress(TransferRecord& task) {
    if (!observer_)
        return;
    task.reported.with([&](bool& added, bool& ended) {
        if (added && !ended)
            observer_->progressed(task.reportKey.load(), task.report());
    });
}

void ReceiveService::tellEnded(TransferRecord& task) {
    if (!observer_)
        return;
    task.reported.with([&](bool& added, bool& ended) {
        if (!added || ended)
            return;
        ended = true;
        TransferReport r = task.report();
        r.ended = true;
        observer_->ended(task.reportKey.load(), r);
    });
}

// ---------------------------------------------------------------------------
// The loop

void ReceiveService::handle(Record& record) {
    // The connection becomes a file receiver's; the bytes the listener read
    // ahead are its first.
    ReceivingSocket socket;
    socket.attach(record.socket);
    socket.setPending(record.buffer + record.consumed, record.count - record.consumed);
    record.consumed = record.count;
    // Every answer is small and the peer waits for each one: none may wait
    // for an acknowledgement of the one before.
    const int on = 1;
    ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A sender that wrote several commands at once gets the answers to
    // them in one segment.
    socket.coalesceAnswers(true);
    track(socket);
    Connection c{socket, socket.peerIpText()};

    std::int32_t code = 0;
    bool go = false;
    try {
        go = readAndAnswer(c, code);
    } catch (const std::exception&) {
        // The peer went (or its text message failed) before a transfer
        // began: nothing to record, and EndConnection below must run.
    }
    if (go) {
        createFolders(options_.saveDir());  // a failure shows when a file is opened
        TransferRecord& task = *table_.allocate();
        c.task = &task;
        task.workerThreadId.store(currentThreadId());
        task.targetFolder.set(options_.saveDir());
        task.phaseFlags.store(Phase::kCreated);
        task.handshake.with([](Handshake& h) { h.kind = kNoHandshakeKind; });
        task.runFlag.store(1);
        task.connection.store(&socket);
        task.version.store(kProtocolVersion);
        serve(c, code);
    }
    endConnection(c);
}

bool ReceiveService::inOrder(const Connection& c, std::int32_t code) const {
    switch (code) {
    case command::kHandshake:
    case command::kFolder:
        return c.handshake == Connection::kNone;
    case command::kControlFileInfo:
        return c.handshake == Connection::kControl && !c.haveFile;
    case command::kDataFileInfo:
        return c.handshake == Connection::kData && !c.haveFile;
    case command::kBlock:
        return c.handshake == Connection::kData && c.haveFile;
    case command::kWait:
    case command::kHaveAll:
        return c.handshake == Connection::kControl && c.haveFile;
    case command::kConfirmStored:
        return c.handshake != Connection::kNone && c.haveFile && !c.confirmStored;
    default:
        return true;  // answered, and the conversation ends
    }
}

bool ReceiveService::readAndAnswer(Connection& c, std::int32_t& code) {
    if (!readInt32(c.socket, code, timeout::kCommandAnswer))
        return false;
    if (!inOrder(c, code)) {
        debugOutput("ReceiveService: command " + std::to_string(code) + " out of order from " + c.peer);
        return false;
    }
    ReceivingSocket& s = c.socket;
    // The sender of a file held whole ends it with the echo: the folder's
    // next file may come at once.
    if (code == command::kHaveAll && c.task)
        leaveFolder(*c.task);
    if (command::isEchoed(code))
        return s.writeInt32(code, timeout::kCommandAnswer);
    switch (code) {
    case command::kEnd:
        break;
    case command::kProbe:
        s.writeInt32(command::kProbeAnswer, timeout::kProbe);
        break;
    case command::kText:
        textMessage(c);
        break;
    case command::kCapabilities:
        capabilityAnswer(c);
        break;
    default:
        s.writeInt32(command::kUnknownAnswer, timeout::kCommandAnswer);
        break;
    }
    return false;
}

void ReceiveService::capabilityAnswer(Connection& c) {
    // One write: the asker reads all 16 bytes or takes us for a strict peer.
    Image<capability::kAnswerSize> answer{};
    const std::int32_t fields[] = {command::kCapabilityAnswer, capability::kOwnBits,
                                   capability::kFolderFilesTaken, 0};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        le::putI32(answer.data() + 4 * i, fields[i]);
    c.socket.write(answer.data(), capability::kAnswerSize, timeout::kCommandAnswer);
}

void ReceiveService::textMessage(Connection& c) {
    // One time-out for the length and the whole text.
    const Deadline by = Deadline::in(timeout::kTextMessage);
    Image<4> length;
    if (c.socket.readIn(length.data(), 4, by) != 4)
        return;
    const std::int32_t n = decodeInt32(length);
    std::string text;
    // What all connections read at once is bounded too: past it, a text is
    // answered as one of a length out of range.
    const std::int64_t reserved = textLengthAccepted(n) ? n : 0;
    const bool fits = reserved && textBytesInFlight_.fetch_add(reserved) + reserved <= kTextBytesInFlight;
    // Given back however the read ends: a time-out in the middle of the
    // text throws, and must not keep its share of the budget.
    struct Release {
        std::atomic<std::int64_t>& inFlight;
        std::int64_t bytes;
        ~Release() { inFlight.fetch_sub(bytes); }
    } release{textBytesInFlight_, reserved};
    if (fits) {
        // Grown as the bytes come, so a length alone costs no memory.
        constexpr int kPiece = 65536;
        std::string gb;
        while (static_cast<int>(gb.size()) < n) {
            const int want = std::min(kPiece, n - static_cast<int>(gb.size()));
            const std::size_t at = gb.size();
            gb.resize(at + static_cast<std::size_t>(want));
            const int got = c.socket.readIn(gb.data() + at, want, by);
            gb.resize(at + static_cast<std::size_t>(std::max(got, 0)));
            if (got < want)
                break;
        }
        text = fromGb18030(gb);
    } else {
        text = kTextOutOfRange;
    }
    try {
        c.socket.writeInt32(command::kTextAnswer, timeout::kTextMessage);
    } catch (const SocketError&) {
        // The text arrived whole: it is shown though its sender went.
    }
    if (observer_)
        observer_->textMessage(c.peer, text);
}

void ReceiveService::serve(Connection& c, std::int32_t code) {
    TransferRecord& task = *c.task;
    try {
        while (!stopping()) {
            bool next = false;
            switch (code) {
            case command::kHandshake:
                next = handshakeStep(c);
                break;
            case command::kControlFileInfo:
                next = fileInfoStep(c, true);
                break;
            case command::kDataFileInfo:
                next = fileInfoStep(c, false);
                break;
            case command::kBlock:
                c.finishing = true;
                blockStep(c);
                break;
            case command::kWait:
                controlMonitor(c, false);
                break;
            case command::kHaveAll:
                c.finishing = true;
                if (finishingStep(c))
                    confirmStored(c);
                task.addPhase(Phase::kFileFinished);
                controlMonitor(c, true);
                break;
            case command::kConfirmStored:
                c.confirmStored = true;
                next = true;
                break;
            case command::kFolder:
                c.folder = true;
                if (folderStep(c))
                    folderMonitor(c);
                break;
            default:
                break;
            }
            if (!next || !readAndAnswer(c, code))
                break;
        }
    } catch (const std::system_error&) {
        task.recordReceiveError(receive_text::kFileError);
    } catch (const std::runtime_error& e) {
        // step failures and socket failures (SocketError) alike
        task.recordReceiveError(e.what());
    } catch (const std::exception&) {
        // The service boundary: whatever else failed ends this transfer.
        if (!stopping())
            task.recordReceiveError(receive_text::kUnknownFailure);
    }
}

void ReceiveService::endConnection(Connection& c) {
    untrack(c.socket);
    // However its store failed, the sender must not take the end for
    // success.
    if (c.finishing && c.socket.holdsFile())
        c.socket.resetOnClose();
    TransferRecord* task = c.task;
    // Before the close: our sender starts the folder's next file once it
    // sees the end of this one's data (or of its control conversation),
    // and must find the place free.
    if (task) {
        leaveFolder(*task);
        if (TransferRecord* control = task->parentTask.load())
            leaveFolder(*control);
        if (c.folder)
            closeFolder(*task);
    }
    if (task && stopping())
        return;  // the listener closes the socket; the records stay as they are
    if (!task || !table_.owns(*task)) {
        c.socket.close();
        notifyAll();
        return;
    }
    task->addPhase(Phase::kConnectionClosed);
    c.socket.close();
    task->connection.store(nullptr);
    task->finished.store(1);
    tellEnded(*task);
    // Last: a control monitor waiting for this thread may go on.
    task->workerThreadId.store(0);
    // This connection lets go of the records it held: the control task of
    // its data, the data task of its control connection, and its own. A row
    // keeps its record for as long as it shows it.
    if (TransferRecord* held = task->parentTask.load())
        table_.drop(*held);
    if (!c.folder) {
        if (TransferRecord* data = task->linkedTask.load())
            table_.drop(*data);
    }
    TransferRecord* parent = task->parentTask.load();
    table_.drop(*task);
    // Told after the drops: whoever wakes finds the holds as they end up.
    notify(*task);
    if (parent)
        notify(*parent);
}

// ---------------------------------------------------------------------------
// Steps

bool ReceiveService::handshakeStep(Connection& c) {
    TransferRecord& task = *c.task;
    const int longest = options_.longestTime.load();
    Handshake h;
    if (!readRecord(c.socket, h, longest))
        return false;
    task.handshake.set(h);

    bool accepted = false;
    if (h.kind == kControlConnection)
        accepted = h.connectionKey.empty();
    else if (!h.connectionKey.empty())
        accepted = table_.linkToControlTask(task, h.referenceTaskId, h.connectionKey) != nullptr;
    if (!accepted) {
        task.addPhase(Phase::kHandshakeFailed);
        c.socket.writeRecord(HandshakeReply::refused(), longest);
        return false;
    }

    TransferMode m = h.mode;
    if (m == TransferMode::kNone)
        m = h.kind == kControlConnection ? TransferMode::kSingleFile : TransferMode::kDataOfSingleFile;
    task.mode.store(m);
    task.peerVersion.store(h.version);
    if (m == TransferMode::kFolder || m == TransferMode::kFileInFolder)
        task.folderReference.store(h.referenceTaskId);
    else if (m == TransferMode::kDataOfSingleFile || m == TransferMode::kDataOfFileInFolder)
        task.controlReference.store(h.referenceTaskId);

    const std::int32_t id = task.taskId.load();
    h.version = kProtocolVersion;
    h.referenceTaskId = id;
    h.connectionKey = issueConnectionKey(c.peer, h.fileKey, h.machineId);
    task.handshake.set(h);  // before the reply: the data handshake presents this key
    if (!c.socket.writeRecord(HandshakeReply::accepted(h.connectionKey, id), longest))
        return false;
    task.addPhase(Phase::kHandshakeAccepted);
    c.handshake = h.kind == kControlConnection ? Connection::kControl : Connection::kData;
    return true;
}

bool ReceiveService::fileInfoStep(Connection& c, bool control) {
    TransferRecord& task = *c.task;
    FileInfoPacket packet;
    if (!readRecord(c.socket, packet, timeout::kFileInfo))
        return false;
    task.fileInfo.set(packet);
    const bool temporary = packet.storeAsTemporary == 1;
    // A file of a folder is shown by its folder's row.
    const bool shown = control && packet.relativeFolder.empty();

    const CheckedPath name = receivedFileName(packet.file.path);
    if (!name.ok()) {
        refuse(c, name.refusal, packet.file.path, shown);
        return false;
    }
    if (!packet.relativeFolder.empty() && cleanWireFolder(packet.relativeFolder).path.empty()) {
        refuse(c, std::string(kUnsafePathRefusal) + packet.relativeFolder, packet.file.path, shown);
        return false;
    }
    const CheckedPath folder = targetFolder(settings(), localDate(std::time(nullptr)), temporary,
                                            packet.relativeFolder, hostName(c.peer));
    if (!folder.ok()) {
        refuse(c, folder.refusal, packet.file.path, shown);
        return false;
    }

    if (control) {
        const TransferRecord* into = table_.findFolderTask(task.folderReference.load(), packet.relativeFolder, c.peer);
        if (into && !joinFolder(task, *into)) {
            debugOutput("ReceiveService: more files of one folder at once than taken, from " + c.peer);
            refuse(c, std::string(receive_text::kTaskCancelled), packet.file.path, false);
            return false;
        }
    }
    const std::string fileKey = task.handshake.with([](const Handshake& h) { return h.fileKey; });
    task.targetFolder.set(folder.path);
    task.fileName.set(name.path);
    createFolders(folder.root, folder.path);  // a failure shows when the partial file is opened
    c.socket.setTarget(folder.path, name.path, tempNameSuffix(packet.file, fileKey), packet.file, folder.root);
    c.haveFile = true;

    if (!control)
        return c.socket.writeInt32(task.taskId.load(), timeout::kTaskIdReply);

    ResumeReply reply;
    RangeRecord range;
    if (!c.socket.findPartial(reply, range))
        reply.count = 0;
    task.resumeReply.set(reply);
    task.rangeRecord.set(range);
    const int longest = options_.longestTime.load();
    if (reply.count != 1)
        return c.socket.writeRecord(reply, longest);
    // The reply and its range record in one write: the same bytes, one segment.
    const Image<ResumeReply::kSize> head = reply.encode();
    const Image<RangeRecord::kSize> tail = range.encode();
    std::array<std::uint8_t, ResumeReply::kSize + RangeRecord::kSize> both;
    std::copy(head.begin(), head.end(), both.begin());
    std::copy(tail.begin(), tail.end(), both.begin() + head.size());
    return c.socket.write(both.data(), static_cast<int>(both.size()), longest) == static_cast<int>(both.size());
}

void ReceiveService::refuse(Connection& c, const std::string& refusal, const std::string& shownAs,
                            bool shown) {
    TransferRecord& task = *c.task;
    task.recordReceiveError(refusal);
    if (!shown)
        return;
    const std::int64_t t = now();
    task.direction.store(Direction::kReceiving);
    task.displayPath.set(shownAs);
    task.peerAddress.set(c.peer);
    task.startTime.store(t);
    task.endTime.store(t);
    task.slotState.store(SlotState::kKept);
    announce(task);
}

void ReceiveService::blockStep(Connection& c) {
    TransferRecord& task = *c.task;
    task.addPhase(Phase::kBlockBegun);
    TransferRecord* parent = task.parentTask.load();
    if (!c.socket.receiveBlocks(task.blockHeader, task.connectionProgress, parent->runFlag, stopRequest())) {
        const int e = c.socket.lastError();
        task.recordReason(c.socket.reason());
        if (e != 0)
            task.recordReason({ReasonOrigin::kThisMachine, e, {}});
        std::string text = (e == 0 || e == sockerr::kConnectionAborted || e == sockerr::kConnectionReset)
                               ? std::string(receive_text::kPeerCancelledPrefix)
                               : c.socket.failureText();
        tellNotStored(c);
        throw StepFailure(text + std::string(receive_text::kOr) + c.socket.message());
    }
    if (finishingStep(c))
        confirmStored(c);
    task.addPhase(Phase::kFileFinished);
    notify(*parent);
}

void ReceiveService::confirmStored(Connection& c) {
    if (!c.confirmStored)
        return;
    // The sender starts the folder's next file on this word: its place
    // must be free first.
    leaveFolder(*c.task);
    if (TransferRecord* control = c.task->parentTask.load())
        leaveFolder(*control);
    try {
        c.socket.writeInt32(command::kStored, timeout::kCommandAnswer);
    } catch (const SocketError&) {
        // Stored all the same; the sender, gone, counts it as not sent.
    }
}

void ReceiveService::tellNotStored(Connection& c) {
    // Only the system's reason is told; a stop or the peer's own end is
    // told by the reset alone.
    const int e = c.socket.failureErrno();
    if (!c.confirmStored || e <= 0)
        return;
    try {
        c.socket.writeInt32(-e, timeout::kCommandAnswer);
    } catch (const SocketError&) {
        // The reset tells it as well.
    }
}

TransferRecord* ReceiveService::runningFolderOf(const TransferRecord& task, const std::string& peer) const {
    const TransferRecord* parent = task.parentTask.load();
    const TransferRecord& control = parent ? *parent : task;
    const std::string relative = task.fileInfo.with([](const FileInfoPacket& p) { return p.relativeFolder; });
    TransferRecord* folder = table_.findFolderTask(control.folderReference.load(), relative, peer);
    return folder && folder->runFlag.load() != 0 ? folder : nullptr;
}

bool ReceiveService::finishingStep(Connection& c) {
    TransferRecord& task = *c.task;
    SaveSettings settings = this->settings();
    settings.recvFileRename = options_.readInt("dll", "recvfilerename", 0);
    // Only a folder transfer that this peer is running replaces what is
    // there; whatever else names a folder or a mode is a file on its own.
    TransferRecord* folder = runningFolderOf(task, c.peer);
    if (!c.socket.finish(task, settings, hostName(c.peer), stopRequest(), folder != nullptr)) {
        tellNotStored(c);
        return false;
    }
    if (folder) {
        if (c.socket.replacedExisting())
            folder->filesReplaced.fetchAdd(1);
        return true;
    }
    TransferRecord* parent = task.parentTask.load();
    showStored(parent ? *parent : task, c.peer);
    return true;
}

void ReceiveService::showStored(TransferRecord& control, const std::string& peer) {
    const std::string stored = control.storedAsPath.get();
    if (stored.empty())
        return;
    // Its control connection may have ended, or may never watch it: the
    // row gets what it shows here.
    if (control.startTime.load() == 0)
        control.startTime.store(now());
    control.direction.store(Direction::kReceiving);
    control.displayPath.set(control.targetFolder.get() + control.fileName.get());
    control.peerAddress.set(peer);
    control.size.store(control.fileInfo.with([](const FileInfoPacket& p) { return p.file.size; }));
    control.finishedAsPath.set(stored);
    control.message.set("");
    control.errorLevel.store(ErrorLevel::kNone);
    control.percent.store(100.0);
    if (control.endTime.load() == 0)
        control.endTime.store(now());
    announce(control);
}

bool ReceiveService::folderStep(Connection& c) {
    TransferRecord& task = *c.task;
    FolderRecord record;
    if (!readRecord(c.socket, record, timeout::kFolderRecord))
        return false;
    CheckedPath target = folderTarget(settings(), localDate(std::time(nullptr)), record.folderName,
                                      hostName(c.peer));
    if (target.ok() && cleanWireFolder(record.folderName).path.empty())
        target.refusal = std::string(kUnsafePathRefusal) + record.folderName;
    if (!target.ok()) {
        record.isFolder = 0;  // never the folder of any file
        task.folderRecord.set(record);
        refuse(c, target.refusal, record.folderName, true);
        return false;
    }
    record.localPath = target.path;
    task.folderRecord.set(record);
    task.targetFolder.set(target.path);
    // Before the reply: the peer's files find their folder by its address.
    task.peerAddress.set(c.peer);
    openFolder(task);
    return c.socket.writeInt32(task.taskId.load(), timeout::kTaskIdReply);
}

// ---------------------------------------------------------------------------
// Monitors

void ReceiveService::controlMonitor(Connection& c, bool wholeFile) {
    c.socket.pushHeld();  // the wait below is not on the socket
    TransferRecord& task = *c.task;
    const FileInfoPacket info = task.fileInfo.get();
    const std::uint64_t size = info.file.size;
    const std::int32_t id = task.taskId.load();

    task.direction.store(Direction::kReceiving);
    task.displayPath.set(task.targetFolder.get() + task.fileName.get());
    task.peerAddress.set(c.peer);
    task.size.store(size);
    const std::int64_t start = now();
    task.startTime.store(start);
    // Held while this file works with it.
    TransferRecord* folder = table_.holdFolderTask(task.folderReference.load(), info.relativeFolder, c.peer);
    const bool joined = folder && folder->runFlag.load() != 0;

    bool watch = true;
    if (!folder) {
        // No folder of this peer is receiving it: a file on its own.
        announce(task);
    } else if (joined) {
        task.mode.store(TransferMode::kFileInFolder);
        showInFolder(*folder, task, false);
    } else {
        task.recordReceiveError(receive_text::kTaskCancelled);
        watch = false;
    }

    // What of this file arrived so far counts for its folder as it moves.
    std::uint64_t counted = 0;
    auto countMoved = [&](std::uint64_t arrived) {
        if (folder && arrived > counted) {
            folder->bytesMoved.fetchAdd(arrived - counted);
            counted = arrived;
        }
    };
    // A file whose data failed is counted, so that the folder's count
    // meets its sender's; its bytes are not, as they never arrived.
    auto countFile = [&](bool arrived) {
        if (folder) {
            folder->filesDone.fetchAdd(1);
            if (arrived)
                folder->bytesDone.fetchAdd(size);
            notify(*folder);
        }
    };

    while (watch) {
        const std::uint64_t seen = generation(task);
        TransferRecord* data = task.linkedTask.load();
        // The flags first: what they announce (progress, error) is then visible.
        const Phase dataFlags = data ? data->phaseFlags.load() : Phase::kNone;
        const std::uint64_t bytes = data ? data->connectionProgress.bytes.load() : 0;
        const std::uint64_t offset = data ? data->connectionProgress.startOffset.load() : 0;
        const std::uint64_t done = wholeFile ? size : bytes + offset;
        task.done.store(done);
        task.startOffset.store(offset);
        countMoved(wholeFile ? 0 : bytes);
        const std::int64_t elapsed = elapsedSince(start);
        double percent = 100.0;
        std::uint32_t speed = kEmptyFileSpeed;
        if (size != 0) {
            percent = static_cast<double>(done * 100000 / size) / 1000.0;
            speed = static_cast<std::uint32_t>(bytes / static_cast<std::uint64_t>(elapsed));
        }
        task.percent.store(percent);
        task.speed.store(speed);
        const bool complete = done == size && (!data || hasPhase(dataFlags, Phase::kFileFinished));
        const bool dataFailed = data && data->errorLevel.load() == ErrorLevel::kFailed;
        // A file that is all there counts, and one whose data connection
        // failed says why, even when its folder was stopped meanwhile (other
        // files of it may still have been arriving).
        const bool folderStopped = folder && folder->runFlag.load() == 0;
        if (!complete && (task.runFlag.load() == 0 || (folderStopped && !dataFailed))) {
            task.recordReceiveError(receive_text::kTaskCancelled);
            break;
        }
        if (folder) {
            if (joined)
                showInFolder(*folder, task, true);
            if (folder->childTaskId.load() == id)
                folder->showProgressOf(task);
            task.runFlag.store(folder->runFlag.load());
        }

        if (complete) {
            task.speed.store(size == 0 ? kEmptyFileSpeed
                                       : static_cast<std::uint32_t>(
                                             (done - offset) / static_cast<std::uint64_t>(elapsed)));
            task.endTime.store(now());
            if (data)
                waitForThread(*data, data->workerThreadId.load(), data->uses.load());
            const std::string stored = task.storedAsPath.get();
            if (stored.empty()) {
                task.recordReceiveError(receive_text::kRenameFailed);
                break;
            }
            task.finishedAsPath.set(stored);
            countFile(true);
            task.percent.store(100.0);
            task.finished.store(1);
            tellEnded(task);
            break;
        }
        if (stopping())
            break;
        if (dataFailed) {
            task.endTime.store(now());
            countFile(false);
            task.recordReason(data->reason.get());
            task.recordReceiveError(data->message.get());
            break;
        }
        // Bounds of the wait: the sender left before opening its data
        // connection, or the data connection ended without the file.
        if ((!data && c.socket.peerGone()) || hasPhase(dataFlags, Phase::kConnectionClosed)) {
            task.endTime.store(now());
            task.recordReceiveError(receive_text::kPeerCancelled);
            break;
        }
        tellProgress(task);
        waitForChange(task, seen, monitorPeriodMs_.load());
    }

    if (joined)
        endedInFolder(*folder, task);
    if (stopping())
        return;
    if (TransferRecord* data = task.linkedTask.load())
        waitForThread(*data, data->workerThreadId.load(), data->uses.load());
    // A file that its data connection stored though its folder was stopped
    // meanwhile is there all the same, and shown as such.
    if (folder && !joined)
        showStored(task, c.peer);
    if (folder)
        table_.drop(*folder);
    task.slotState.store(joined ? SlotState::kReleaseAtEnd : SlotState::kKept);
}

void ReceiveService::showInFolder(TransferRecord& folder, TransferRecord& file, bool onlyInPlaceOfEnded) {
    const std::int32_t id = file.taskId.load();
    if (onlyInPlaceOfEnded && (folder.childTaskId.load() == id || folder.childEnded.load() != folder.childTaskId.load()))
        return;  // the common case, without the lock
    std::lock_guard lock(shownLock_);
    if (onlyInPlaceOfEnded && folder.childEnded.load() != folder.childTaskId.load())
        return;  // another file took the place first
    // Ids are reused: an earlier file under this id has not ended.
    folder.childEnded.store(0);
    folder.linkedTask.store(&file);
    folder.childThreadId.store(file.workerThreadId.load());
    folder.childUses.store(file.uses.load());
    folder.size.store(file.size.load());
    folder.displayPath.set(file.displayPath.get());
    folder.peerAddress.set(file.peerAddress.get());
    folder.finishedAsPath.set(file.finishedAsPath.get());
    folder.storedAsPath.set(file.storedAsPath.get());
    folder.childTaskId.store(id);
}

void ReceiveService::endedInFolder(TransferRecord& folder, const TransferRecord& file) {
    const std::int32_t id = file.taskId.load();
    // Named on the folder; files stopped because the folder stopped are not
    // failures of their own.
    if (file.errorLevel.load() != ErrorLevel::kNone && !(file.message == receive_text::kTaskCancelled)) {
        const std::string path = file.displayPath.get();
        const std::string reason = file.message.get();
        folder.failedFiles.with([&](std::vector<SkippedEntry>& list) { list.push_back({path, reason}); });
    }
    std::lock_guard lock(shownLock_);
    if (folder.childTaskId.load() == id)
        folder.childEnded.store(id);  // a file still arriving takes its place at its next look
}

void ReceiveService::folderMonitor(Connection& c) {
    c.socket.pushHeld();  // its waits are not all on the socket
    TransferRecord& task = *c.task;
    task.direction.store(Direction::kReceiving);
    task.displayPath.set("");
    task.peerAddress.set(c.peer);
    task.size.store(0);
    const std::int64_t start = now();
    task.startTime.store(start);
    announce(task);

    std::int32_t value = folder_status::kNothingYet;
    bool gone = false;
    while (!stopping() && task.runFlag.load() != 0) {
        const std::uint64_t seen = generation(task);
        std::int32_t v = 0;
        try {
            if (readInt32(c.socket, v, timeout::kPoll)) {
                value = v;
                break;
            }
        } catch (const SocketError&) {
            gone = true;  // reset
            break;
        }
        if (c.socket.peerGone()) {
            gone = true;  // closed without a status: nothing more will come
            break;
        }
        if (folderIdle(task)) {
            debugOutput("ReceiveService: folder conversation without a file for " +
                        std::to_string(kFolderIdleSeconds) + " s from " + c.peer);
            gone = true;
            break;
        }
        tellProgress(task);
        // Woken by the status itself (or the peer's end); a stop shuts the
        // socket down, which wakes it too.
        if (generation(task) == seen)
            c.socket.waitReadable(monitorPeriodMs_.load());
    }
    if (stopping())
        return;

    std::int64_t count = -1;
    if (task.runFlag.load() == 0)
        task.recordReceiveError(receive_text::kReceiveCancelled);
    else if (gone)
        task.recordReceiveError(receive_text::kPeerInterrupted);
    else if (value > 0)
        count = value;
    else if (value == folder_status::kCancelled)
        task.recordReceiveError(receive_text::kPeerCancelled);
    else if (value == folder_status::kFileFailed)
        task.recordReceiveError(receive_text::kPeerStopped);
    else if (value == folder_status::kEmpty) {
        // The folder is all there is of it: without it nothing arrived.
        if (createFolders(options_.saveDir(), task.targetFolder.get()))
            count = 0;
        else
            task.recordReceiveError(receive_text::kFileError);
    } else
        task.recordReceiveError(receive_text::kPeerPaused);

    if (count >= 0) {
        if (task.runFlag.load() == 1) {
            // The files' control monitors may still be finishing; wait a
            // bounded time for their count.
            using Clock = std::chrono::steady_clock;
            const auto deadline = Clock::now() + std::chrono::milliseconds(folderCountWaitMs_.load());
            while (!stopping() && task.runFlag.load() == 1) {
                const std::uint64_t seen = generation(task);
                const std::int64_t filesDone = task.filesDone.load();
                if (filesDone == count)
                    break;
                if (filesDone > count) {
                    task.recordReceiveError(receive_text::kPeerInterrupted);
                    break;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0)
                    break;
                tellProgress(task);
                waitForChange(task, seen, static_cast<int>(std::min<long long>(left, kFolderCountPeriodMs)));
            }
            task.percent.store(100.0);
        }
        if (task.runFlag.load() != 1 && task.errorLevel.load() == ErrorLevel::kNone)
            task.recordReceiveError(receive_text::kTaskCancelled);
        task.endTime.store(now());
        std::int64_t divisor = now() - static_cast<std::int64_t>(task.filesDone.load() / 5) - start - 1;
        if (divisor < 1)
            divisor = 1;
        task.speed.store(static_cast<std::uint32_t>(task.bytesDone.load() / static_cast<std::uint64_t>(divisor)));
        task.finished.store(1);
        tellEnded(task);
    }

    task.runFlag.store(0);
    task.slotState.store(SlotState::kKept);
    TransferRecord* child = task.linkedTask.load();
    const std::uint32_t childThread = task.childThreadId.load();
    if (child && table_.find(task.childTaskId.load()) == child)
        waitForThread(*child, childThread, task.childUses.load());
}

// ---------------------------------------------------------------------------
// Waits and stopping

ReceiveService::Wake& ReceiveService::wakeOf(const TransferRecord& task) {
    const auto p = reinterpret_cast<std::uintptr_t>(&task);
    return wakes_[static_cast<std::size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 58) % kWakes];
}

std::uint64_t ReceiveService::generation(const TransferRecord& about) {
    Wake& w = wakeOf(about);
    std::lock_guard lock(w.lock);
    return w.generation;
}

void ReceiveService::notify(const TransferRecord& about) {
    Wake& w = wakeOf(about);
    {
        std::lock_guard lock(w.lock);
        ++w.generation;
    }
    w.changed.notify_all();
}

void ReceiveService::notifyAll() {
    for (Wake& w : wakes_) {
        {
            std::lock_guard lock(w.lock);
            ++w.generation;
        }
        w.changed.notify_all();
    }
}

void ReceiveService::waitForChange(const TransferRecord& about, std::uint64_t seen, int ms) {
    Wake& w = wakeOf(about);
    std::unique_lock lock(w.lock);
    w.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return w.generation != seen || stopping(); });
}

void ReceiveService::waitForThread(const TransferRecord& task, std::uint32_t threadId, std::uint32_t uses) {
    while (threadId != 0 && !stopping()) {
        const std::uint64_t seen = generation(task);
        if (task.workerThreadId.load() != threadId || task.uses.load() != uses)
            return;
        waitForChange(task, seen, monitorPeriodMs_.load());
    }
}

void ReceiveService::openFolder(const TransferRecord& folder) {
    std::lock_guard lock(foldersLock_);
    folders_[&folder] = FolderLoad{++folderSerial_, 0, std::chrono::steady_clock::now()};
}

void ReceiveService::closeFolder(const TransferRecord& folder) {
    std::lock_guard lock(foldersLock_);
    folders_.erase(&folder);
}

bool ReceiveService::joinFolder(const TransferRecord& file, const TransferRecord& folder) {
    std::lock_guard lock(foldersLock_);
    const auto it = folders_.find(&folder);
    if (it == folders_.end())
        return true;  // not a folder conversation of ours (any more): nothing to count in
    if (it->second.inFlight >= kFolderFilesInFlight)
        return false;
    ++it->second.inFlight;
    it->second.lastFile = std::chrono::steady_clock::now();
    flights_[&file] = Flight{&folder, it->second.serial};
    return true;
}

void ReceiveService::leaveFolder(const TransferRecord& file) {
    std::lock_guard lock(foldersLock_);
    const auto flight = flights_.find(&file);
    if (flight == flights_.end())
        return;
    const auto it = folders_.find(flight->second.folder);
    if (it != folders_.end() && it->second.serial == flight->second.serial) {
        --it->second.inFlight;
        it->second.lastFile = std::chrono::steady_clock::now();
    }
    flights_.erase(flight);
}

bool ReceiveService::folderIdle(const TransferRecord& folder) {
    std::lock_guard lock(foldersLock_);
    const auto it = folders_.find(&folder);
    return it != folders_.end() && it->second.inFlight == 0 &&
           std::chrono::steady_clock::now() - it->second.lastFile >= std::chrono::seconds(kFolderIdleSeconds);
}

void ReceiveService::track(ReceivingSocket& socket) {
    std::lock_guard lock(socketsLock_);
    sockets_.insert(&socket);
}

void ReceiveService::untrack(ReceivingSocket& socket) {
    std::lock_guard lock(socketsLock_);
    sockets_.erase(&socket);
}

void ReceiveService::stop() {
    {
        std::lock_guard lock(socketsLock_);
        for (ReceivingSocket* s : sockets_) {
            if (s->handle() < 0)
                continue;
            // A file not yet stored: the close resets, and nothing sends
            // the orderly end a strict sender would take for success.
            if (s->holdsFile()) {
                s->resetOnClose();
                ::shutdown(s->handle(), SHUT_RD);
            } else {
                ::shutdown(s->handle(), SHUT_RDWR);  // the owner thread closes it
            }
        }
    }
    notifyAll();
}

}  // namespace velumo
