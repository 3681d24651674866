/*
 * Turns transfer reports, text messages and the host table into one snapshot per poll. Incoming
 * transfers are pushed in through added(), progressed() and ended(), which keep just the latest
 * report per key; sends are registered with watchSend() and asked for theirs when a view is
 * needed. poll() gives new arrivals an id, rebuilds the views, and drops a transfer once its end
 * is told. watchedMutex_ guards the transfers and textMutex_ the waiting texts, while host events
 * come from comparing the table with seenHosts_.
 */
#include "server/session_events.h"

#include <algorithm>
#include <chrono>

#include "hosts/host_table.h"
#include "transfer/transfer_record.h"
#include "transfer/transfer_texts.h"
#include "transfer/save_rules.h"

namespace velumo {
namespace {

// The ended flag matters only without an error; any other outcome decides the state by itself,
// even before the end is reported.
TransferState stateOf(ErrorLevel outcome, bool ended) {
    switch (outcome) {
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

// Stops at one character so the root survives: "/a/b//" becomes "/a/b", and "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}


// previous carries the old name for a rename and the old address for a move; otherwise it is
// empty.
SessionEvent hostEvent(SessionEvent::Kind kind, const HostView& host, std::string previous = {}) {
    SessionEvent e(kind);
    e.host = host;
    e.previous = std::move(previous);
    return e;
}

}  // namespace

HostView hostViewOf(const HostItem& item) {
    HostView host{identityKey(item), item.cHostName, item.cHostIp, item.bOnlineFlag != 0, item.dwHostId == kOwnHostId, {}};
    // Both numbers at zero mean no version is known, and the text stays empty; 1 and 70 give
    // "1.70".
    if (item.bVerMain || item.bVerSec)
        host.version = std::to_string(item.bVerMain) + "." + std::to_string(item.bVerSec);
    return host;
}

// The binary search needs transfers in ascending id order, which followTransfers() provides by
// sorting before it fills the list.
const TransferView* SessionSnapshot::find(TransferId id) const {
    const auto it = std::lower_bound(transfers.begin(), transfers.end(), id,
                                     [](const TransferView& v, TransferId wanted) { return v.id < wanted; });
    return it != transfers.end() && it->id == id ? &*it : nullptr;
}

SessionEvents::SessionEvents(HostTable& hosts, Clock clock) : hosts_(hosts), clock_(std::move(clock)) {
    if (!clock_) {
        // A steady clock, so setting the system time does not disturb speeds or waiting times.
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
}

// The time is taken before waiting for the lock, so the speed counts from the announcement. A key
// that is already known is ignored: the first report stays and no second arrival is queued.
void SessionEvents::added(TransferKey key, const TransferReport& report) {
    const std::int64_t at = clock_();
    std::lock_guard lock(watchedMutex_);
    if (!reports_.emplace(key, report).second)
        return;
    arrivals_.push_back({key, at});
}

// An unknown key is ignored, so a late report cannot bring back a transfer whose end was told.
void SessionEvents::progressed(TransferKey key, const TransferReport& report) {
    std::lock_guard lock(watchedMutex_);
    if (const auto it = reports_.find(key); it != reports_.end())
        it->second = report;
}

void SessionEvents::ended(TransferKey key, const TransferReport& report) {
    std::lock_guard lock(watchedMutex_);
    if (const auto it = reports_.find(key); it != reports_.end()) {
        it->second = report;
        // Set here whatever the report says, because followTransfers() drops an entry only when it
        // is marked ended.
        it->second.ended = true;
    }
}

// The queue is bounded by count and by bytes of peer plus text. A message that does not fit is
// dropped and counted; a shorter one after it may still get in.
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

TransferId SessionEvents::watchSend(ReportSource source, const std::string& peerName, bool started,
                                    std::optional<FolderTotals> totals) {
    std::lock_guard lock(watchedMutex_);
    Watched w{.id = nextId_++, .key = 0, .source = std::move(source), .givenName = peerName, .started = started, .last = {}, .totals = totals, .rate = TransferRate(clock_(), 0)};
    const TransferReport r = reportOf(w);
    w.last = viewOf(w, r);
    // The first TransferRate was only a placeholder, since movedOf() needs the view. This one
    // starts from what has already moved, so bytes from before the watch do not show up as speed.
    w.rate = TransferRate(clock_(), movedOf(r, w.last));
    addProgress(w, r, w.last);
    watched_.push_back(std::move(w));
    // Remembered for the next poll, which tells the front end of the new send once.
    addedSends_.push_back(watched_.back().id);
    return watched_.back().id;
}

// Only a reference to the record is kept, so the record must live until the end of the send has
// been told.
TransferId SessionEvents::watchSend(const TransferRecord& task, const std::string& peerName, bool started,
                                    std::optional<FolderTotals> totals) {
    return watchSend([&task] { return task.report(); }, peerName, started, totals);
}

// Gives nothing for an unknown id, and nothing once a poll has told the transfer's end.
std::optional<TransferView> SessionEvents::view(TransferId id) const {
    std::lock_guard lock(watchedMutex_);
    for (const Watched& w : watched_) {
        if (w.id != id)
            continue;
        const TransferReport r = reportOf(w);
        TransferView now = viewOf(w, r);
        Watched look = w;  // a look between polls leaves the speed's samples as they are
        addProgress(look, r, now);
        return now;
    }
    return std::nullopt;
}

// Callers hold watchedMutex_, so a source runs under it and must not call back into this class. A
// missing key yields an empty report.
TransferReport SessionEvents::reportOf(const Watched& w) const {
    if (w.source)
        return w.source();
    const auto it = reports_.find(w.key);
    return it == reports_.end() ? TransferReport{} : it->second;
}

// Builds the view from the report alone, without touching w; speed, folder totals and a folder's
// percentage are added by addProgress().
TransferView SessionEvents::viewOf(const Watched& w, const TransferReport& r) const {
    TransferView v;
    v.id = w.id;
    v.direction = r.direction == ReportedDirection::kReceiving ? TransferDirection::kReceiving
                                                               : TransferDirection::kSending;
    v.taskNumber = r.taskNumber;
    v.started = w.started;
    // A send that never started counts as ended from the beginning, so the next poll reports it
    // and lets it go.
    v.ended = !w.started || r.ended;
    v.state = stateOf(r.outcome, v.ended);
    // Without an error in its report such a send would come out of stateOf() as done, so it is
    // turned into a failure.
    if (!w.started && !isFailure(v.state))
        v.state = TransferState::kFailed;
    v.message = r.message;
    v.reason = r.reason;
    // A send that stopped without a word was stopped on purpose.
    if (v.direction == TransferDirection::kSending && isFailure(v.state) && v.message.empty())
        v.message = send_text::kSendCancelled;

    v.peerAddress = r.peerAddress;
    // The name in the host table wins over the reported one, then comes the name given to
    // watchSend(), and last the address.
    if (auto host = hosts_.copyByAddress(v.peerAddress))
        v.peerName = host->cHostName;
    else if (!r.peerName.empty())
        v.peerName = r.peerName;
    else
        v.peerName = w.givenName.empty() ? v.peerAddress : w.givenName;

    v.displayPath = r.paths.display;
    v.storedAsPath = r.paths.storedAs;
    v.finishedAsPath = r.paths.finishedAs;
    v.targetFolder = r.paths.targetFolder;
    v.folder = r.folder;
    if (v.folder) {
        v.folderPath = withoutTrailingSlashes(r.ofFolder.localPath);
        v.folderName = cleanWireFolder(r.ofFolder.wireName).path;
        v.name = v.folderName;
    } else {
        v.name = r.paths.file;
        if (v.name.empty())
            v.name = v.displayPath;
    }

    v.size = r.progress.size;
    v.done = r.progress.done;
    v.percent = r.progress.percent;
    v.filesDone = r.ofFolder.filesDone;
    v.bytesDone = r.ofFolder.bytesDone;
    v.filesReplaced = r.ofFolder.filesReplaced;
    v.skipped = r.skipped;
    v.failedFiles = r.failedFiles;
    return v;
}

// Bytes moved in this run, the basis of the speed.
std::uint64_t SessionEvents::movedOf(const TransferReport& r, const TransferView& v) {
    // A folder counts every file in flight as its bytes move.
    if (v.folder)
        return r.moved.folderBytes;
    // A send counts what reached the peer, not what waits in our socket.
    const std::uint64_t present = v.direction == TransferDirection::kSending ? r.moved.delivered : v.done;
    // A resumed file does not count what was there before: 700 present from offset 500 gives 200.
    // Below the offset the result is 0, as the unsigned subtraction would wrap to a huge number.
    return present > r.moved.startOffset ? present - r.moved.startOffset : 0;
}

// Adds a sample to w.rate on each call, which is why view() passes a copy. Files need only the
// speed; the rest is for folders.
void SessionEvents::addProgress(Watched& w, const TransferReport& r, TransferView& v) const {
    const std::int64_t now = clock_();
    w.rate.sample(now, movedOf(r, v));
    v.waiting = !v.ended && w.rate.waiting(now);
    // A running transfer shows its current rate, an ended one its average.
    v.speed = v.ended ? w.rate.average(now) : w.rate.rate(now);
    if (!v.folder)
        return;
    const std::uint32_t failed = static_cast<std::uint32_t>(v.failedFiles.size());
    if (v.direction == TransferDirection::kReceiving) {
        // The receiving side counts a failed file among those done; it
        // knows how many files came, not how many the sender has.
        const std::uint32_t seen = v.filesDone;
        // With 5 files seen and 2 failed, 3 are done and the total at the end is 5. If failures
        // outnumber the files seen, done stops at 0 instead of wrapping.
        v.filesDone = seen > failed ? seen - failed : 0;
        if (v.ended && failed > 0)
            v.filesTotal = std::max(seen, v.filesDone + failed);
    } else if (w.totals) {
        // The folder was counted before the send, so it may have grown since: counted 10, with 9
        // done and 3 failed, gives 12.
        v.filesTotal = std::max(w.totals->files, v.filesDone + failed);
        v.bytesTotal = w.totals->bytes;
    } else if (v.ended) {
        // Without a count beforehand, the total is known only at the end.
        v.filesTotal = v.filesDone + failed;
    }
    // The files done and the one in progress; with several in flight, what
    // moved may say more.
    v.bytesSoFar = v.ended ? v.bytesDone
                           : std::max(v.bytesDone + (v.done < v.size ? v.done : 0), r.moved.folderBytes);
    // A folder can end without an error of its own while single files failed; it is then shown as
    // failed, with a general text if it has none.
    if (v.ended && failed > 0 && !isFailure(v.state)) {
        v.state = TransferState::kFailed;
        if (v.message.empty())
            v.message = kFolderFilesFailedText;
    }
    // Only a folder that is all there shows 100%.
    constexpr double kMostUnfinished = 99.9;
    // Bytes are preferred over files as the measure. The integer division by the total cuts to one
    // decimal: 1234 of 5000 bytes gives 246, so 24.6. A folder still running with all 5000 moved
    // is held at 99.9.
    v.percentKnown = true;
    if (v.ended && v.state == TransferState::kDone)
        v.percent = 100.0;
    else if (v.bytesTotal > 0)
        v.percent = std::min(kMostUnfinished, static_cast<double>(v.bytesSoFar * 1000 / v.bytesTotal) / 10.0);
    else if (v.filesTotal > 0)
        v.percent = std::min(kMostUnfinished, static_cast<double>(v.filesDone * 1000ull / v.filesTotal) / 10.0);
    else {
        // No total to measure against, so percentKnown marks the 0 as unknown rather than as no
        // progress.
        v.percent = 0;
        v.percentKnown = false;
    }
}

// Takes up to limit arrivals, oldest first. The rest wait for a later poll, while their reports in
// reports_ keep being updated.
void SessionEvents::takeIncoming(std::size_t limit, std::vector<SessionEvent>& events) {
    for (std::size_t taken = 0; taken < limit && !arrivals_.empty(); ++taken) {
        const Arrival arrival = arrivals_.front();
        arrivals_.pop_front();
        // The rate starts at the arrival time with 0 bytes, so what moved before this poll counts
        // towards the speed.
        Watched w{.id = nextId_++, .key = arrival.key, .source = {}, .givenName = {}, .started = true, .last = {}, .totals = std::nullopt, .rate = TransferRate(arrival.at, 0)};
        const TransferReport r = reportOf(w);
        TransferView first = viewOf(w, r);
        // From its announcement, with nothing moved before it.
        addProgress(w, r, first);
        w.last = first;
        watched_.push_back(std::move(w));
        events.emplace_back(SessionEvent::Kind::kTransferAdded, std::move(first));
    }
}

void SessionEvents::followTransfers(SessionSnapshot& snapshot) {
    // Told with the view taken in watchSend(). The send is still in watched_, because entries are
    // erased only further down, after this loop.
    for (TransferId id : addedSends_) {
        for (const Watched& w : watched_) {
            if (w.id == id)
                snapshot.events.emplace_back(SessionEvent::Kind::kTransferAdded, w.last);
        }
    }
    addedSends_.clear();
    // find() relies on this order in the snapshot.
    std::sort(watched_.begin(), watched_.end(), [](const Watched& a, const Watched& b) { return a.id < b.id; });
    for (auto it = watched_.begin(); it != watched_.end();) {
        const TransferReport r = reportOf(*it);
        TransferView now = viewOf(*it, r);
        addProgress(*it, r, now);
        it->last = now;
        // An ended transfer appears in the list one last time, beside the event that tells its
        // end.
        snapshot.transfers.push_back(now);
        if (!now.ended) {
            ++it;
            continue;
        }
        snapshot.events.emplace_back(
            isFailure(now.state) ? SessionEvent::Kind::kTransferFailed : SessionEvent::Kind::kTransferFinished, now);
        // Followed until its end is told; the front ends keep what they show.
        if (!it->source)
            reports_.erase(it->key);
        it = watched_.erase(it);
    }
}

void SessionEvents::takeTexts(std::vector<SessionEvent>& events) {
    std::deque<std::pair<std::string, std::string>> texts;
    std::uint64_t dropped = 0;
    {
        // The queue is swapped out under the lock and the events are built after it, so threads
        // delivering texts are held up only briefly.
        std::lock_guard lock(textMutex_);
        texts.swap(texts_);
        textBytes_ = 0;
        std::swap(dropped, droppedTexts_);
    }
    // The count of dropped messages goes ahead of the texts that were kept.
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
        // Held over the whole walk, as the reset and each step share the table's cursor.
        const auto lock = hosts_.lock();
        hosts_.cursorReset(CursorMode::All);
        while (auto item = hosts_.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kIncluded)) {
            if (item->bRemoved)
                continue;
            HostView host = hostViewOf(*item);
            snapshot.hosts.push_back(host);
            // The own host is listed in the snapshot but left out of the comparison, so it causes
            // no events.
            if (!host.own)
                now.emplace(host.key, std::move(host));
        }
    }
    using Kind = SessionEvent::Kind;
    for (const auto& [key, host] : now) {
        const auto before = seenHosts_.find(key);
        const bool wasOnline = before != seenHosts_.end() && before->second.online;
        // A host not seen before counts as offline, so the first look reports each online host as
        // come online. The rename branch is reached only if the host was online before, so before
        // points to an entry there.
        if (host.online && !wasOnline)
            snapshot.events.push_back(hostEvent(Kind::kHostOnline, host));
        else if (!host.online && wasOnline)
            snapshot.events.push_back(hostEvent(Kind::kHostOffline, host));
        else if (host.online && before->second.name != host.name)
            snapshot.events.push_back(hostEvent(Kind::kHostRenamed, host, before->second.name));
        // Checked apart from the chain above, so a host that changed both name and address gives
        // two events.
        if (host.online && wasOnline && before->second.address != host.address)
            snapshot.events.push_back(hostEvent(Kind::kHostMoved, host, before->second.address));
    }
    seenHosts_ = std::move(now);
}

// Arrivals are taken before transfers are followed, so one that has already ended is added and
// ended in the same snapshot, in that order.
SessionSnapshot SessionEvents::poll(Look look) {
    SessionSnapshot snapshot;
    {
        std::lock_guard lock(watchedMutex_);
        takeIncoming(look.newIncoming, snapshot.events);
        followTransfers(snapshot);
    }
    takeTexts(snapshot.events);
    // Without a look at the hosts seenHosts_ stays as it is, and changes show up in the next poll
    // that does look.
    if (look.hosts)
        followHosts(snapshot);
    return snapshot;
}

}  // namespace velumo
