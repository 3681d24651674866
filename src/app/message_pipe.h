#pragma once
// One end of a local message pipe between threads and programs of the same
// user: a Unix-domain SOCK_SEQPACKET socket named after the pipe in the
// runtime folder. One write() is one message and one read() takes one message,
// as with a message-mode named pipe.
//
// A server instance serves exactly one client: create() binds and listens,
// accept() takes one client and then withdraws the socket file, so that later
// clients find the pipe busy and retry instead of queueing behind a client
// that is being served. Peers of another user are refused on both sides.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/unix_socket.h"

namespace velumo {

class WakeFd;

class MessagePipe {
public:
    static constexpr int kAccessRead = 1;
    static constexpr int kAccessWrite = 2;
    static constexpr int kAccessReadWrite = -1;
    // Only this many bytes of a pipe name are used.
    static constexpr std::size_t kMaxNameLength = 80;
    static constexpr int kDefaultIoTimeoutMs = 5000;
    // lastError() after a wait that the wake descriptor ended.
    static constexpr int kErrorWoken = ECANCELED;

    // `folder` holds the socket files; empty means runtimeFolder().
    explicit MessagePipe(std::string folder = {});
    virtual ~MessagePipe();
    MessagePipe(const MessagePipe&) = delete;
    MessagePipe& operator=(const MessagePipe&) = delete;

    // Creates one server instance of pipe `name`. Fails at once, leaving
    // everything as it is, when this object is connected. A socket file left
    // by a dead server is replaced; a live server's is never touched. The
    // buffer sizes are accepted for the interface's sake: the system sizes
    // the socket buffers.
    bool create(const std::string& name, uint32_t outBufferSize = 1024,
                uint32_t inBufferSize = 1024);
    // Waits for a client of the same user (-1: until one comes or the wake
    // descriptor is signalled). A client that connected since create() counts.
    bool accept(int timeoutMs = -1);
    // Opens the client end without waiting for a busy pipe. On failure
    // lastError() holds the system error (ENOENT/ECONNREFUSED: no server,
    // EAGAIN: busy, EACCES: the server runs as another user).
    bool open(const std::string& name, int access = kAccessReadWrite);
    // Sends `length` bytes as one message (with `all`: repeats while bytes
    // remain and each send makes progress), then waits until the peer has
    // read them. Returns the bytes written; 0 when the peer dropped them
    // unread or did not read them within the I/O time-out.
    int write(const void* data, int length, bool all = false);
    // Reads one message of at most `length` bytes (with `all`: repeats while
    // bytes remain and each read makes progress). The part of a message that
    // does not fit is discarded. 0 on error, time-out, wake-up or end.
    int read(void* buffer, int length, bool all = false);
    // Disconnects a connected server end first, then closes; idempotent.
    void close();

    bool connected() const { return connected_; }
    int lastError() const { return lastError_; }
    // Bound of every wait inside one read() or write(), milliseconds.
    void setIoTimeout(int ms) { ioTimeoutMs_ = ms; }
    // Every wait of this object also ends when `wake` is signalled.
    void setWake(const WakeFd* wake) { wake_ = wake; }

    // Socket path of pipe `name` in `folder`; empty when the name cannot
    // name a file there (empty, ".", "..", a '/', or a path too long).
    static std::string socketPath(const std::string& folder, const std::string& name);

private:
    enum class Wait {
        Ready,
        TimedOut,
        Woken
    };
    Wait waitFor(int fd, short events, int64_t deadlineMs) const;
    bool flush(int64_t deadlineMs);
    void releaseListener();
    int64_t deadlineAfter(int ms) const;

    std::string folder_;
    std::string path_;  // socket file of the server instance
    SocketFileId pathId_;
    int listen_ = -1;  // server instance waiting for its client
    int conn_ = -1;    // connected end (server or client)
    bool server_ = false;
    bool connected_ = false;
    int lastError_ = 0;
    int access_ = 0;
    int ioTimeoutMs_ = kDefaultIoTimeoutMs;
    const WakeFd* wake_ = nullptr;
};

// True when the peer of the connected Unix socket `fd` runs with our
// effective user id.
bool peerIsSameUser(int fd);

}  // namespace velumo
