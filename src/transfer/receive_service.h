#pragma once
// The receiving side of file transfers: the service that takes every
// connection the presence service leaves, one task record per connection.
//
// A single file arrives over two connections, a control connection (codes
// 2, 3, then 6 or 7) and a data connection (codes 2, 4, 1); a folder adds a
// folder connection (code 9 and, at the end, a status value) whose files each
// come as such a pair. The connection threads of one transfer share their
// task records; the waits of the control and folder monitors are woken by the
// changes they wait for, with their period only as an upper bound.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/settings_store.h"
#include "hosts/host_table.h"
#include "net/connection_service.h"
#include "net/tcp_listener.h"
#include "net/peer_slots.h"
#include "transfer/protocol.h"
#include "transfer/receive_registry.h"
#include "transfer/receiving_socket.h"
#include "transfer/save_rules.h"
#include "transfer/transfer_observer.h"
#include "platform/translatable.h"

namespace velumo {

class ReceiveService : public ConnectionService<TcpSocket> {
public:
    using Listener = TcpListener<TcpSocket>;
    using Record = PooledConnection<TcpSocket>;

    // Monitor periods, upper bounds of their waits.
    static constexpr int kMonitorPeriodMs = 200;
    static constexpr int kFolderCountPeriodMs = 100;
    static constexpr int kFolderCountChecks = 101;

    // Files of one folder taken in flight at once: what the capability
    // answer tells our senders. A file beyond it is refused.
    static constexpr int kFolderFilesInFlight = capability::kFolderFilesTaken;
    // A folder conversation that carried no file for this long has stalled,
    // as a read that long would have: it ends.
    static constexpr int kFolderIdleSeconds = 60;
    // What one peer address may hold of the listener. Served: two folders
    // with all their files in flight (a control and a data connection
    // each, the folder's own connection and the next file's, opened
    // early), and a few for presence; a strict peer needs a handful. The
    // waiting ones cost a descriptor each, no thread.
    static constexpr PeerBounds kPeerBounds{2 * (2 * kFolderFilesInFlight + 2) + 4, 128};

    // Its own table of records unless one is given.
    explicit ReceiveService(SettingsStore& options);
    ReceiveService(SettingsStore& options, ReceiveRegistry& table, HostTable& hosts = hostTable());
    ~ReceiveService() override = default;
    ReceiveService(const ReceiveService&) = delete;
    ReceiveService& operator=(const ReceiveService&) = delete;

    // Set once, before the listener runs; none: nothing is shown. Told from
    // the connection threads, it must return promptly.
    void setObserver(TransferObserver* observer) { observer_ = observer; }
    // Upper bounds of the monitors' waits: the period of their looks at a
    // sender that may have gone (its control or folder connection closed),
    // and a folder's wait, once its status came, for the count of its files.
    // A harness that drives many transfers a second sets less.
    struct MonitorWaits {
        std::chrono::milliseconds period{kMonitorPeriodMs};
        std::chrono::milliseconds folderCount{kFolderCountPeriodMs * kFolderCountChecks};
    };
    void setMonitorWaits(MonitorWaits waits) {
        monitorPeriodMs_.store(static_cast<int>(waits.period.count()));
        folderCountWaitMs_.store(waits.folderCount.count());
    }

    bool setOwner(Listener* listener) override;
    bool accepts(const char* firstBytes, int count) override { return true; }
    // Serves one connection until its conversation ends; never throws.
    void handle(Record& record) override;

    // After the listener's Stop: wakes every wait of the service at once and
    // ends the blocked socket calls of its connections.
    void stop();

private:
    struct Connection;

    bool stopping() const { return owner_ && owner_->isStopping(); }
    // The listener's stop. Only its connections are served, so it is there.
    const StopSignal& stopRequest() const { return owner_->stopRequest(); }
    SaveSettings settings() const;
    std::string hostName(std::string_view address) const;

    bool readAndAnswer(Connection& c, std::int32_t& code);
    bool inOrder(const Connection& c, std::int32_t code) const;
    // The answer to the capability question (code 11250).
    void capabilityAnswer(Connection& c);
    void textMessage(Connection& c);
    void serve(Connection& c, std::int32_t code);
    bool handshakeStep(Connection& c);
    bool fileInfoStep(Connection& c, bool control);
    void blockStep(Connection& c);
    // False when the file could not be stored (told as TellNotStored).
    bool finishingStep(Connection& c);
    // The file of the connection is stored: its sender learns it when it
    // asked (command::kConfirmStored).
    void confirmStored(Connection& c);
    // The file of the connection could not be stored: a sender that asked
    // learns the system's reason when there is one (the connection then
    // ends with a reset, which no sender takes for success).
    void tellNotStored(Connection& c);
    // The folder task of a file of `task` when that folder is running for
    // `peer`: the only case in which a received file replaces another.
    TransferRecord* runningFolderOf(const TransferRecord& task, const std::string& peer) const;
    // A file stored on its own: its control task shows it as stored.
    void showStored(TransferRecord& control, const std::string& peer);
    void controlMonitor(Connection& c, bool wholeFile);
    // The folder's row shows `file` from now on: always when it joins, and
    // in place of a shown file that has ended, when `onlyInPlaceOfEnded`.
    void showInFolder(TransferRecord& folder, TransferRecord& file, bool onlyInPlaceOfEnded);
    // `file` has ended; when it was the one shown, another may take its place.
    void endedInFolder(TransferRecord& folder, const TransferRecord& file);
    bool folderStep(Connection& c);
    void folderMonitor(Connection& c);
    // Fails a transfer whose names the save rules refused, and shows it.
    void refuse(Connection& c, const std::string& refusal, const std::string& shownAs,
                bool shown);
    void endConnection(Connection& c);
    // Tells the observer of the task: once as added, then of its progress,
    // and once as ended after it finished. Progress and the end of a task
    // never added are not told.
    void announce(TransferRecord& task);
    void tellProgress(TransferRecord& task);
    void tellEnded(TransferRecord& task);

    // Waits until something changed that the task `about` waits for, the
    // service stops, or `ms` passed. `seen` is generation(about) taken before
    // the state was checked. A change is told to the task that waits for it
    // (a data connection's end to its control task, a file's count to its
    // folder, a connection's end to its own task): with many files at once,
    // waking every waiter at each change would cost more than the files.
    std::uint64_t generation(const TransferRecord& about);
    void waitForChange(const TransferRecord& about, std::uint64_t seen, int ms);
    void notify(const TransferRecord& about);
    void notifyAll();
    // Waits while `task`, in its use `uses`, is served by the thread `threadId`.
    void waitForThread(const TransferRecord& task, std::uint32_t threadId, std::uint32_t uses);

    // The files in flight of each folder conversation, from its folder
    // step to its end.
    void openFolder(const TransferRecord& folder);
    void closeFolder(const TransferRecord& folder);
    // The file of the control task `file` joins `folder`: false when the
    // folder holds all it takes. It leaves once its sender may take it for
    // done (its data stored, or it was held whole) or its conversation ends,
    // whichever comes first; leaving again does nothing.
    bool joinFolder(const TransferRecord& file, const TransferRecord& folder);
    void leaveFolder(const TransferRecord& file);
    // No file in flight and none for kFolderIdleSeconds.
    bool folderIdle(const TransferRecord& folder);

    void track(ReceivingSocket& socket);
    void untrack(ReceivingSocket& socket);

    TransferObserver* observer_ = nullptr;
    Listener* owner_ = nullptr;
    std::atomic<int> monitorPeriodMs_{kMonitorPeriodMs};
    std::atomic<std::int64_t> folderCountWaitMs_{kFolderCountPeriodMs * kFolderCountChecks};
    SettingsStore& options_;
    std::unique_ptr<ReceiveRegistry> ownTable_;
    ReceiveRegistry& table_;
    HostTable& hosts_;

    // Waiters and their changes, spread by task over a few of these.
    struct Wake {
        std::mutex lock;
        std::condition_variable changed;
        std::uint64_t generation = 0;  // under `lock`
    };
    static constexpr std::size_t kWakes = 64;
    Wake& wakeOf(const TransferRecord& task);
    std::array<Wake, kWakes> wakes_;

    // Bytes of text messages being read, over all connections.
    static constexpr std::int64_t kTextBytesInFlight = 1 << 20;
    std::atomic<std::int64_t> textBytesInFlight_{0};

    // The files of one folder may arrive at once: which of them its row
    // shows changes under this lock.
    std::mutex shownLock_;

    struct FolderLoad {
        std::uint64_t serial = 0;  // tells a later use of the same record apart
        int inFlight = 0;
        std::chrono::steady_clock::time_point lastFile;
    };
    std::mutex foldersLock_;
    std::unordered_map<const TransferRecord*, FolderLoad> folders_;
    std::uint64_t folderSerial_ = 0;
    struct Flight {
        const TransferRecord* folder;
        std::uint64_t serial;
    };
    std::unordered_map<const TransferRecord*, Flight> flights_;  // by control task

    std::mutex socketsLock_;
    std::set<ReceivingSocket*> sockets_;
};

}  // namespace velumo
