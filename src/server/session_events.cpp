#include "server/session_events.h"

#include <algorithm>
#include <chrono>

#include "hosts/host_table.h"
#include "transfer/FileMsgClient.h"
#include "transfer/TaskTable.h"
#include "transfer/TransferTask.h"
#include "transfer/save_rules.h"

namespace velumo {
namespace {

TransferState stateOf(ErrorLevel errorLevel, bool ended) {
    switch (errorLevel) {
    case ErrorLevel::kNone:
        return ended ? TransferState::kDone : TransferState::kRunning;
    case ErrorLevel::kCancelled:
        return TransferState::kCancelled;
    case ErrorLevel::kSystem:
        return TransferState::kSystemError;
    case ErrorLevel::kTimedOut:
        return TransferState::kTimedOut;
    default:
        return TransferState::kFailed;
    }
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}


SessionEvent hostEvent(SessionEvent::Kind kind, const HostView& host, std::string previous = {}) {
    SessionEvent e(kind);
    e.host = host;
    e.previous = std::move(previous);
    return e;
}

}  // namespace

HostView hostViewOf(const HostItem& item) {
    HostView host{identityKey(item), item.cHostName, item.cHostIp, item.bOnlineFlag != 0, item.dwHostId == kOwnHostId, {}};
    if (item.bVerMain || item.bVerSec)
        host.version = std::to_string(item.bVerMain) + "." + std::to_string(item.bVerSec);
    return host;
}

const TransferView* SessionSnapshot::find(TransferId id) const {
    const auto it = std::lower_bound(transfers.begin(), transfers.end(), id,
                                     [](const TransferView& v, TransferId wanted) { return v.id < wanted; });
    return it != transfers.end() && it->id == id ? &*it : nullptr;
}

SessionEvents::SessionEvents(TaskTable& tasks, PendingRows& incoming, HostTable& hosts, Clock clock)
    : tasks_(tasks), incoming_(incoming), hosts_(hosts), clock_(std::move(clock)) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

void SessionEvents::announce(std::int32_t taskId) {
    {
        std::lock_guard lock(announcedMutex_);
        // Ids are few and reused: an entry never taken is replaced, not piled up.
        announcedAt_[taskId] = clock_();
    }
    incoming_.announce(tasks_, taskId);
}

void SessionEvents::textMessage(const std::string& peer, const std::string& text) {
    std::lock_guard lock(textMutex_);
    const std::size_t bytes = peer.size() + text.size();
    if (texts_.size() >= kQueuedTexts || textBytes_ + bytes > kQueuedTextBytes) {
        ++droppedTexts_;
        return;
    }
    textBytes_ += bytes;
    texts_.emplace_back(peer, text);
}

TransferId SessionEvents::watchSend(const TransferTask& task, const std::string& peerName, bool started,
                                    std::optional<FolderTotals> totals) {
    std::lock_guard lock(watchedMutex_);
    Watched w{.id = nextId_++, .task = &task, .uses = 0, .givenName = peerName, .started = started, .last = {}, .totals = totals, .rate = TransferRate(clock_(), 0)};
    w.last = viewOf(w);
    w.rate = TransferRate(clock_(), movedOf(w, w.last));
    addProgress(w, w.last);
    watched_.push_back(std::move(w));
    addedSends_.push_back(watched_.back().id);
    return watched_.back().id;
}

std::optional<TransferView> SessionEvents::view(TransferId id) const {
    std::lock_guard lock(watchedMutex_);
    for (const Watched& w : watched_) {
        if (w.id != id)
            continue;
        const bool receiving = w.last.direction == TransferDirection::kReceiving;
        TransferView now = viewOf(w);
        if (receiving && !stillOurs(w))
            return w.last;
        Watched look = w;  // a look between polls leaves the speed's samples as they are
        addProgress(look, now);
        return now;
    }
    return std::nullopt;
}

TransferView SessionEvents::viewOf(const Watched& w) const {
    const TransferTask& t = *w.task;
    TransferView v;
    v.id = w.id;
    v.direction = t.direction.load() == Direction::kReceiving ? TransferDirection::kReceiving
                                                              : TransferDirection::kSending;
    if (v.direction == TransferDirection::kReceiving)
        v.taskNumber = t.taskId.load();
    v.started = w.started;
    // The message is published before the level, the level before the end.
    v.ended = !w.started || t.finished.load() != 0;
    v.state = stateOf(t.errorLevel.load(), v.ended);
    if (!w.started && !isFailure(v.state))
        v.state = TransferState::kFailed;
    v.message = t.message.get();
    v.reason = t.reason.get();
    // A send that stopped without a word was stopped on purpose.
    if (v.direction == TransferDirection::kSending && isFailure(v.state) && v.message.empty())
        v.message = send_text::kSendCancelled;

    v.peerAddress = t.peerAddress.get();
    if (auto host = hosts_.copyByAddress(v.peerAddress))
        v.peerName = host->cHostName;
    else if (const std::string given = t.peerName.get(); !given.empty())
        v.peerName = given;
    else
        v.peerName = w.givenName.empty() ? v.peerAddress : w.givenName;

    v.displayPath = t.displayPath.get();
    v.storedAsPath = t.storedAsPath.get();
    v.finishedAsPath = t.finishedAsPath.get();
    v.targetFolder = t.targetFolder.get();
    const FolderRecord folder = t.folderRecord.get();
    v.folder = folder.isFolder != 0;
    if (v.folder) {
        v.folderPath = withoutTrailingSlashes(folder.localPath);
        v.folderName = cleanWireFolder(folder.folderName).path;
        v.name = v.folderName;
    } else {
        v.name = t.fileName.get();
        if (v.name.empty())
            v.name = v.displayPath;
    }

    v.size = t.size.load();
    v.done = t.done.load();
    v.percent = t.percent.load();
    v.speed = t.speed.load();
    v.filesDone = t.filesDone.load();
    v.bytesDone = t.bytesDone.load();
    v.filesReplaced = t.filesReplaced.load();
    for (const SkippedEntry& e : t.skipped.get())
        v.skipped.push_back({e.path, e.reason});
    for (const SkippedEntry& e : t.failedFiles.get())
        v.failedFiles.push_back({e.path, e.reason});
    return v;
}

std::uint64_t SessionEvents::movedOf(const Watched& w, const TransferView& v) {
    // A folder counts every file in flight as its bytes move.
    if (v.folder)
        return w.task->bytesMoved.load();
    // A send counts what reached the peer, not what waits in our socket.
    const std::uint64_t present = v.direction == TransferDirection::kSending ? w.task->delivered.load() : v.done;
    const std::uint64_t offset = w.task->startOffset.load();
    return present > offset ? present - offset : 0;
}

void SessionEvents::addProgress(Watched& w, TransferView& v) const {
    const std::int64_t now = clock_();
    w.rate.sample(now, movedOf(w, v));
    v.waiting = !v.ended && w.rate.waiting(now);
    v.speed = v.ended ? w.rate.average(now) : w.rate.rate(now);
    if (!v.folder)
        return;
    const std::uint32_t failed = static_cast<std::uint32_t>(v.failedFiles.size());
    if (v.direction == TransferDirection::kReceiving) {
        // The receiving side counts a failed file among those done; it
        // knows how many files came, not how many the sender has.
        const std::uint32_t seen = v.filesDone;
        v.filesDone = seen > failed ? seen - failed : 0;
        if (v.ended && failed > 0)
            v.filesTotal = std::max(seen, v.filesDone + failed);
    } else if (w.totals) {
        v.filesTotal = std::max(w.totals->files, v.filesDone + failed);
        v.bytesTotal = w.totals->bytes;
    } else if (v.ended) {
        v.filesTotal = v.filesDone + failed;
    }
    // The files done and the one in progress; with several in flight, what
    // moved may say more.
    v.bytesSoFar = v.ended ? v.bytesDone
                           : std::max(v.bytesDone + (v.done < v.size ? v.done : 0), w.task->bytesMoved.load());
    if (v.ended && failed > 0 && !isFailure(v.state)) {
        v.state = TransferState::kFailed;
        if (v.message.empty())
            v.message = kFolderFilesFailedText;
    }
    // Only a folder that is all there shows 100%.
    constexpr double kMostUnfinished = 99.9;
    v.percentKnown = true;
    if (v.ended && v.state == TransferState::kDone)
        v.percent = 100.0;
    else if (v.bytesTotal > 0)
        v.percent = std::min(kMostUnfinished, static_cast<double>(v.bytesSoFar * 1000 / v.bytesTotal) / 10.0);
    else if (v.filesTotal > 0)
        v.percent = std::min(kMostUnfinished, static_cast<double>(v.filesDone * 1000ull / v.filesTotal) / 10.0);
    else {
        v.percent = 0;
        v.percentKnown = false;
    }
}

// A receive's record serves it from its announcement until it is let go of;
// freed, or handed out again, it speaks of another transfer.
bool SessionEvents::stillOurs(const Watched& w) const {
    const TransferTask& t = *w.task;
    return t.slotState.load() != SlotState::kFree && t.uses.load() == w.uses &&
           t.taskId.load() == w.last.taskNumber;
}

void SessionEvents::takeIncoming(std::size_t limit, std::vector<SessionEvent>& events) {
    for (std::size_t taken = 0; taken < limit; ++taken) {
        const auto id = incoming_.take();
        if (!id)
            return;
        const TransferTask* task = tasks_.find(*id);
        if (!task || task->slotState.load() == SlotState::kFree)
            continue;
        const std::uint32_t uses = task->uses.load();
        const bool known = std::any_of(watched_.begin(), watched_.end(),
                                       [&](const Watched& w) { return w.task == task && w.uses == uses; });
        if (known)
            continue;
        Watched w{.id = nextId_++, .task = task, .uses = uses, .givenName = {}, .started = true, .last = {}, .totals = std::nullopt, .rate = TransferRate(clock_(), 0)};
        w.last.taskNumber = *id;
        TransferView first = viewOf(w);
        if (!stillOurs(w))
            continue;  // freed while it was read
        // From its announcement, with nothing moved before it, where that
        // was seen; else from now, with what moved so far.
        std::optional<std::int64_t> announced;
        {
            std::lock_guard lock(announcedMutex_);
            if (const auto at = announcedAt_.find(*id); at != announcedAt_.end()) {
                announced = at->second;
                announcedAt_.erase(at);
            }
        }
        w.rate = announced ? TransferRate(*announced, 0) : TransferRate(clock_(), movedOf(w, first));
        addProgress(w, first);
        w.last = first;
        watched_.push_back(w);
        events.emplace_back(SessionEvent::Kind::kTransferAdded, std::move(first));
    }
}

void SessionEvents::followTransfers(SessionSnapshot& snapshot) {
    for (TransferId id : addedSends_) {
        for (const Watched& w : watched_) {
            if (w.id == id)
                snapshot.events.emplace_back(SessionEvent::Kind::kTransferAdded, w.last);
        }
    }
    addedSends_.clear();
    std::sort(watched_.begin(), watched_.end(), [](const Watched& a, const Watched& b) { return a.id < b.id; });
    for (auto it = watched_.begin(); it != watched_.end();) {
        const bool receiving = it->last.direction == TransferDirection::kReceiving;
        TransferView now = viewOf(*it);
        const bool ours = !receiving || stillOurs(*it);
        if (ours)
            addProgress(*it, now);
        if (!ours) {
            // Gone before its end was seen: what it last showed, as failed.
            now = it->last;
            now.ended = true;
            if (!isFailure(now.state))
                now.state = TransferState::kFailed;
            if (now.message.empty())
                now.message = kRecordGoneText;
        }
        it->last = now;
        snapshot.transfers.push_back(now);
        if (!now.ended) {
            ++it;
            continue;
        }
        snapshot.events.emplace_back(
            isFailure(now.state) ? SessionEvent::Kind::kTransferFailed : SessionEvent::Kind::kTransferFinished, now);
        if (receiving && stillOurs(*it))
            tasks_.dropDisplay(now.taskNumber);
        // Followed until its end is told; the front ends keep what they show.
        it = watched_.erase(it);
    }
}

void SessionEvents::takeTexts(std::vector<SessionEvent>& events) {
    std::deque<std::pair<std::string, std::string>> texts;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(textMutex_);
        texts.swap(texts_);
        textBytes_ = 0;
        std::swap(dropped, droppedTexts_);
    }
    if (dropped) {
        SessionEvent e(SessionEvent::Kind::kTextsDropped);
        e.dropped = dropped;
        events.push_back(std::move(e));
    }
    for (auto& [peer, text] : texts) {
        SessionEvent e(SessionEvent::Kind::kTextMessage);
        e.peer = std::move(peer);
        e.text = std::move(text);
        events.push_back(std::move(e));
    }
}

void SessionEvents::followHosts(SessionSnapshot& snapshot) {
    std::map<std::string, HostView> now;
    {
        const auto lock = hosts_.lock();
        hosts_.cursorReset(CursorMode::All);
        while (auto item = hosts_.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kIncluded)) {
            if (item->bRemoved)
                continue;
            HostView host = hostViewOf(*item);
            snapshot.hosts.push_back(host);
            if (!host.own)
                now.emplace(host.key, std::move(host));
        }
    }
    using Kind = SessionEvent::Kind;
    for (const auto& [key, host] : now) {
        const auto before = seenHosts_.find(key);
        const bool wasOnline = before != seenHosts_.end() && before->second.online;
        if (host.online && !wasOnline)
            snapshot.events.push_back(hostEvent(Kind::kHostOnline, host));
        else if (!host.online && wasOnline)
            snapshot.events.push_back(hostEvent(Kind::kHostOffline, host));
        else if (host.online && before->second.name != host.name)
            snapshot.events.push_back(hostEvent(Kind::kHostRenamed, host, before->second.name));
        if (host.online && wasOnline && before->second.address != host.address)
            snapshot.events.push_back(hostEvent(Kind::kHostMoved, host, before->second.address));
    }
    seenHosts_ = std::move(now);
}

SessionSnapshot SessionEvents::poll(Look look) {
    SessionSnapshot snapshot;
    {
        std::lock_guard lock(watchedMutex_);
        takeIncoming(look.newIncoming, snapshot.events);
        followTransfers(snapshot);
    }
    takeTexts(snapshot.events);
    if (look.hosts)
        followHosts(snapshot);
    return snapshot;
}

}  // namespace velumo
