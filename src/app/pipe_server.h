#pragma once
// The two pipes of discovery on top of MessagePipe: the serving loop with its
// user-record and menu sessions, and the publishing of one host record with
// the publishers' retry limits.
#include "app/message_pipe.h"
#include "platform/event.h"
#include "platform/stop_signal.h"
#include "platform/wake_fd.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

namespace velumo {

// Not configurable, unlike the user-record pipe's name (a setting).
inline constexpr const char* kMenuPipeName = "tarnbox_pipe_menu_xml";
inline constexpr uint32_t kPipeBufferSize = 1024;
// A host record as it travels through the user-record pipe.
inline constexpr std::size_t kUserRecordSize = 376;
// Every publisher sends this trailer byte after the record.
inline constexpr uint8_t kUserRecordTrailer = 1;

// Serves one pipe on a thread of its own until stop(): one instance at a
// time, one client per instance, the session run for every client.
class PipeServer {
public:
    using Session = std::function<void(MessagePipe& client)>;

    // `folder` as for MessagePipe (empty: the runtime folder).
    PipeServer(std::string folder, std::string pipeName, Session session);
    ~PipeServer();  // stops
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // False when already started.
    bool start();
    // Sets the stop flag and wakes the thread wherever it waits (for a
    // client, for a client's message, before a retry), then waits for it.
    // True when it ended within `timeoutMs`. A session's handler that is
    // still busy is never cut off: the thread is joined in any case.
    bool stop(int timeoutMs = 1000);
    bool running() const { return thread_.joinable(); }
    bool stopping() const { return stop_.stopping(); }

    // Wait after a failed create or accept before the next try.
    static constexpr int kRetryWaitMs = 300;

private:
    void run();

    const std::string folder_;
    const std::string name_;
    const Session session_;
    StopSignal stop_;
    WakeFd wake_;
    Event finished_;
    std::thread thread_;
};

// User-record pipe: the record (zero-filled past what the client sent, always
// kUserRecordSize bytes) and the trailer byte (0 when none came).
using UserRecordHandler = std::function<void(std::span<const uint8_t> record, uint8_t trailer)>;
// Reads the record message and the trailer message of one client and hands
// them to `handler`; nothing is handed over when stop interrupted the reads.
PipeServer::Session userRecordSession(UserRecordHandler handler);

// Menu pipe: the menu text (UTF-8; sent in GB18030 with its terminating
// zero) and the four words of the status block after its length.
struct MenuContent {
    std::string text;
    std::array<uint32_t, 4> status{};
};
// The status block as sent: its length (20), then the four words, all
// little-endian.
std::array<uint8_t, 20> menuStatusBlock(const MenuContent& content);
// Writes n, the text, L and the status block as four messages; `content` is
// asked once per client.
PipeServer::Session menuSession(std::function<MenuContent()> content);

// How often a publisher tries to open the pipe and how long it waits after
// a failed try.
struct PublishRetry {
    int attempts;
    int waitMs;
};
// Presence service, peer gone offline or re-probed.
inline constexpr PublishRetry kPresenceNoticeRetry{10, 50};
// Presence service after a record exchange.
inline constexpr PublishRetry kPresenceExchangeRetry{10, 100};
// Record publisher of the discovery manager; the attempts are the caller's.
inline constexpr int kRecordPublishWaitMs = 200;
inline constexpr int kProbePublishAttempts = 5;
inline constexpr int kOptionsPublishAttempts = 20;
inline constexpr PublishRetry recordPublishRetry(int attempts) {
    return {attempts, kRecordPublishWaitMs};
}

struct PublishResult {
    bool sent = false;
    int attempts = 0;   // opens tried
    int lastError = 0;  // of the last failed attempt
};

// Publishes `record` and the trailer byte as two messages of one connection
// to pipe `pipeName` in `folder` (empty: the runtime folder). Before every
// attempt `giveUp` is asked (may be empty; it may also update the record
// that `record` views). The waits between attempts end at `stop` (may be
// null), and no attempt starts after it. An attempt fails when
// the pipe cannot be opened or a message is not taken whole by the server.
PublishResult publishUserRecord(const std::string& folder, const std::string& pipeName,
                                std::span<const uint8_t> record, uint8_t trailer,
                                const PublishRetry& retry, const StopSignal* stop = nullptr,
                                const std::function<bool()>& giveUp = {});

}  // namespace velumo
