#pragma once
// Turns what the transfers report (the receive service tells of its
// transfers, the session's sends are asked) and the host table into views and
// events, once, for every front end. The reports are stored as they come;
// views and events are made only in poll(), on the front end's thread.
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
#include "transfer/transfer_observer.h"

namespace velumo {

class HostTable;
struct HostItem;
struct TransferRecord;

// Ends a folder some of whose files failed, when its record says nothing else.
inline constexpr const char* kFolderFilesFailedText = VELUMO_TRANSLATABLE("Core", "部分文件传送失败");

// A host of the table as the front ends see it.
HostView hostViewOf(const HostItem& item);

class SessionEvents final : public TransferObserver {
public:
    static constexpr std::size_t kQueuedTexts = 256;
    static constexpr std::size_t kQueuedTextBytes = 4 << 20;
    static constexpr std::size_t kAllIncoming = SessionLook::kAllIncoming;
    using Look = SessionLook;

    // Milliseconds of a steady clock; none: the system's monotonic clock.
    using Clock = std::function<std::int64_t()>;

    explicit SessionEvents(HostTable& hosts, Clock clock = {});
    SessionEvents(const SessionEvents&) = delete;
    SessionEvents& operator=(const SessionEvents&) = delete;

    // From the receive service's threads: a receive is queued for the next
    // poll and its later reports replace the one before; a text message goes
    // into a bounded queue, and what did not fit is counted.
    void added(TransferKey key, const TransferReport& report) override;
    void progressed(TransferKey key, const TransferReport& report) override;
    void ended(TransferKey key, const TransferReport& report) override;
    void textMessage(const std::string& peer, const std::string& text) override;

    // A send, asked for its report at each look; `peerName` is the name it
    // was given. A send that did not start gets its id all the same.
    // `totals`: of a folder, counted before it started.
    using ReportSource = std::function<TransferReport()>;
    TransferId watchSend(ReportSource source, const std::string& peerName, bool started,
                         std::optional<FolderTotals> totals = std::nullopt);
    // A send whose record lives as long as this object.
    TransferId watchSend(const TransferRecord& task, const std::string& peerName, bool started,
                         std::optional<FolderTotals> totals = std::nullopt);

    // The current view of a transfer still followed (none once reported ended).
    std::optional<TransferView> view(TransferId id) const;

    // Views and the events since the last poll.
    SessionSnapshot poll(Look look);
    SessionSnapshot poll() { return poll(Look{}); }

private:
    struct Watched {
        TransferId id;
        TransferKey key;      // receiving: its reports
        ReportSource source;  // sending
        std::string givenName;
        bool started;
        TransferView last;
        std::optional<FolderTotals> totals;
        TransferRate rate;
    };
    struct Arrival {
        TransferKey key;
        std::int64_t at;  // when it was added, for its speed over its whole time
    };

    TransferReport reportOf(const Watched& w) const;
    TransferView viewOf(const Watched& w, const TransferReport& r) const;
    // The figures that depend on time and on what came before: speed,
    // waiting, a folder's share and its failures.
    void addProgress(Watched& w, const TransferReport& r, TransferView& v) const;
    // Bytes moved so far, for the speed.
    static std::uint64_t movedOf(const TransferReport& r, const TransferView& v);
    void takeIncoming(std::size_t limit, std::vector<SessionEvent>& events);
    void followTransfers(SessionSnapshot& snapshot);
    void takeTexts(std::vector<SessionEvent>& events);
    void followHosts(SessionSnapshot& snapshot);

    HostTable& hosts_;
    Clock clock_;

    mutable std::mutex watchedMutex_;
    std::vector<Watched> watched_;
    std::vector<TransferId> addedSends_;  // not yet reported as added
    TransferId nextId_ = 1;
    // Receives not yet taken, in the order they came; the latest report of
    // every receive until its end is told.
    std::deque<Arrival> arrivals_;
    std::map<TransferKey, TransferReport> reports_;

    std::mutex textMutex_;
    std::deque<std::pair<std::string, std::string>> texts_;
    std::size_t textBytes_ = 0;
    std::uint64_t droppedTexts_ = 0;

    std::map<std::string, HostView> seenHosts_;
};

}  // namespace velumo
