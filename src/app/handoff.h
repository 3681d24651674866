#pragma once
// The hand-off between two instances: a second instance passes its command
// line to the running one over a Unix stream socket named after the main
// window class, in the runtime folder. The message is a 20-byte header (8
// zero bytes, the text's byte length n as little-endian int32, 8 zero bytes)
// followed by the text and a terminating zero. The receiver answers only
// after the text was handled, so the sender waits as for a sent window
// message. Only processes of the same user are served.
#include "platform/event.h"
#include "platform/stop_signal.h"
#include "platform/unix_socket.h"
#include "platform/wake_fd.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velumo {

// Names the hand-off socket, as the window class names the main window.
inline constexpr const char* kMainWindowClass = "Q4RW_VELUMOT";
inline constexpr std::size_t kHandOffHeaderSize = 20;
// Longest text taken; a command line is bounded by the system's argument
// space, which is far smaller by default.
inline constexpr std::size_t kMaxHandOffText = 8u << 20;
// The answer: the handler's result 1, little-endian int32.
inline constexpr std::size_t kHandOffAnswerSize = 4;
// Time a sender waits for its answer, and a receiver for the window to
// handle a text.
inline constexpr int kHandOffTimeoutMs = 30 * 1000;
// Time a receiver gives a client to deliver its whole message.
inline constexpr int kHandOffReadTimeoutMs = 5 * 1000;

// The header, the text and its terminating zero.
std::vector<uint8_t> handOffMessage(std::string_view text);

// The socket file in `folder`; empty when the path does not fit a socket
// address.
std::string handOffSocketPath(const std::string& folder);

// The second instance's end: find the running instance, then hand it a text.
class HandOffSender {
public:
    explicit HandOffSender(std::string folder);
    ~HandOffSender();
    HandOffSender(const HandOffSender&) = delete;
    HandOffSender& operator=(const HandOffSender&) = delete;

    // Connects to a receiver of the same user. False when there is none (yet),
    // it is busy beyond its backlog, or it runs as another user.
    bool find();
    // Sends `text` (empty: only bring the window to the front) over the
    // connection of find() and waits up to `timeoutMs` until the receiver has
    // handled it. True when the answer came. The connection is used up.
    bool send(std::string_view text, int timeoutMs = kHandOffTimeoutMs);

private:
    void close();

    std::string folder_;
    int fd_ = -1;
};

// The running instance's end: serves the hand-off socket on a thread of its
// own, one client at a time, until stop().
class HandOffReceiver {
public:
    // Called with each text received (UTF-8; empty when the sender only
    // wants the window in front). The sender gets its answer when it returns.
    using Handler = std::function<void(const std::string& text)>;
    // Queues a task on another thread (the window's). With it, the handler
    // runs there as that task, and the answer waits until it has run.
    using Post = std::function<void(std::function<void()> task)>;

    // `folder` holds the socket file: the instance folder of the module.
    HandOffReceiver(std::string folder, Handler handler, Post post = {});
    ~HandOffReceiver();  // stops
    HandOffReceiver(const HandOffReceiver&) = delete;
    HandOffReceiver& operator=(const HandOffReceiver&) = delete;

    // Binds the socket (taking over one a dead instance left behind) and
    // starts the thread; senders can connect as soon as it returns. False
    // when already started or when the socket cannot be made.
    bool start();
    // Ends the thread, also while it waits for a posted task (whose sender
    // then goes without an answer), and removes the socket file while it is
    // still ours. Must not be called from within the handler.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run();
    void serve(int client);
    bool handle(const std::string& text);
    void releaseSocket();

    const std::string folder_;
    const Handler handler_;
    const Post post_;
    std::string path_;
    SocketFileId pathId_;
    int listen_ = -1;
    StopSignal stop_;
    WakeFd wake_;
    std::mutex pendingMutex_;
    std::shared_ptr<Event> pending_;  // set when the posted task has run, or at stop
    std::thread thread_;
};

}  // namespace velumo
