#pragma once
// Turns the records the network threads write (task records of sends and
// receives, the host table) into views and events, once, for every front
// end. A look at the records happens only in poll(), on the front end's
// thread; the notification side only queues.
//
// A received transfer is followed through its record from the announcement
// to its end, then let go of: its record may serve the next transfer at once,
// and a record that was freed, or handed out again, is never taken for the
// transfer it served before.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/folder_totals.h"
#include "server/session_views.h"
#include "server/transfer_rate.h"
#include "platform/translatable.h"

namespace velumo {

class HostTable;
struct HostItem;
class PendingRows;
class TaskTable;
struct TransferTask;

// Names the record of a freed receive that ended unseen.
inline constexpr const char* kRecordGoneText = VELUMO_TRANSLATABLE("Core", "传输记录已被收回");
// Ends a folder some of whose files failed, when its record says nothing else.
inline constexpr const char* kFolderFilesFailedText = VELUMO_TRANSLATABLE("Core", "部分文件传送失败");

// A host of the table as the front ends see it.
HostView hostViewOf(const HostItem& item);

class SessionEvents {
public:
    static constexpr std::size_t kQueuedTexts = 256;
    static constexpr std::size_t kQueuedTextBytes = 4 << 20;
    static constexpr std::size_t kAllIncoming = SessionLook::kAllIncoming;
    using Look = SessionLook;

    // Milliseconds of a steady clock; none: the system's monotonic clock.
    using Clock = std::function<std::int64_t()>;

    SessionEvents(TaskTable& tasks, PendingRows& incoming, HostTable& hosts, Clock clock = {});
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;

    // From a connection thread: the file service's 1110 (a new incoming
    // transfer, queued for the next poll) and 1113 (a text message; the
    // queue is bounded, and what did not fit is counted).
    void announce(std::int32_t taskId);
    void textMessage(const std::string& peer, const std::string& text);

    // A send whose record lives as long as this object; `peerName` is the
    // name it was given. A send that did not start gets its id all the same.
    // `totals`: of a folder, counted before it started.
    TransferId watchSend(const TransferTask& task, const std::string& peerName, bool started,
                         std::optional<FolderTotals> totals = std::nullopt);

    // The current view of a transfer still followed (none once reported ended).
    std::optional<TransferView> view(TransferId id) const;

    // Views and the events since the last poll.
    SessionSnapshot poll(Look look);
    SessionSnapshot poll() { return poll(Look{}); }

private:
    struct Watched {
        TransferId id;
        const TransferTask* task;
        std::uint32_t uses;  // receiving: the use of the record it came with
        std::string givenName;
        bool started;
        TransferView last;
        std::optional<FolderTotals> totals;
        TransferRate rate;
    };

    TransferView viewOf(const Watched& w) const;
    // The figures that depend on time and on what came before: speed,
    // waiting, a folder's share and its failures.
    void addProgress(Watched& w, TransferView& v) const;
    // Bytes moved so far, for the speed.
    static std::uint64_t movedOf(const Watched& w, const TransferView& v);
    bool stillOurs(const Watched& w) const;
    void takeIncoming(std::size_t limit, std::vector<SessionEvent>& events);
    void followTransfers(SessionSnapshot& snapshot);
    void takeTexts(std::vector<SessionEvent>& events);
    void followHosts(SessionSnapshot& snapshot);

    TaskTable& tasks_;
    PendingRows& incoming_;
    HostTable& hosts_;
    Clock clock_;

    mutable std::mutex watchedMutex_;
    std::vector<Watched> watched_;
    std::vector<TransferId> addedSends_;  // not yet reported as added
    TransferId nextId_ = 1;

    // When each receive was announced, for its speed over its whole time
    // (it is taken a tick or more later); by task id, until taken.
    std::mutex announcedMutex_;
    std::map<std::int32_t, std::int64_t> announcedAt_;

    std::mutex textMutex_;
    std::deque<std::pair<std::string, std::string>> texts_;
    std::size_t textBytes_ = 0;
    std::uint64_t droppedTexts_ = 0;

    std::map<std::string, HostView> seenHosts_;
};

}  // namespace velumo
