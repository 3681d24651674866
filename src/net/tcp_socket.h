#pragma once
// A blocking IPv4 TCP socket whose reads and writes of a record are bounded
// as a whole. Failures are raised as SocketError (text + error code); a
// time-out before anything moved is not a failure, and an orderly close by
// the peer gives a short read count.
#include "net/socket_error.h"
#include "platform/deadline.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace velumo {

class TcpSocket {
public:
    // State values; a successful connect adds kConnected to kCreated.
    static constexpr int kNone = 0;
    static constexpr int kCreated = 1;
    static constexpr int kAccepted = 2;
    static constexpr int kConnected = 4;

    explicit TcpSocket(int handle = -1);
    virtual ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Accepts one pending connection of this listening socket into `target`
    // (whatever `target` held is closed first), with TCP keep-alive probes
    // that find a vanished peer within about two minutes of silence.
    virtual bool accept(TcpSocket& target);
    // Takes over `source`'s connection; closing `source` afterwards no longer
    // closes it.
    virtual TcpSocket& attach(TcpSocket& source);

    bool create();
    // `host`: a dotted quad or a name to resolve.
    bool connect(const std::string& host, uint16_t port);
    // Connect bounded by `t` seconds (0 or -1: a plain Connect); enables
    // keep-alive and leaves send/receive time-outs of `t` seconds.
    bool connectTimed(const std::string& host, uint16_t port, int t);

    // A connect that goes on while the caller does other work: BeginConnect
    // starts it (raising only when it cannot even start), FinishConnect
    // waits up to `ms` for it and leaves the socket blocking and connected.
    // A refused or unfinished connect is no failure there: false, and the
    // caller creates the socket and connects anew.
    bool beginConnect(const std::string& host, uint16_t port);
    bool finishConnect(int ms);

    // Binds to all local addresses at `port` (0: any free port) with address
    // reuse, and starts listening.
    bool bind(uint16_t port);
    bool listen(int backlog);
    uint16_t localPort() const;

    // A time-out `t` in seconds bounds the whole read or write of a record:
    // -1 = no limit, 0 = poll once (nothing there: 0 at once; once the first
    // byte is there, the rest must follow within kPolledRestMs). Nothing moved
    // within the time: returns 0 without failure. Part of the record moved
    // and then the time ran out: fails with sockerr::kTimedOut, as a stalled
    // receive or send would.
    static constexpr int kPolledRestMs = 1000;

    // Reads exactly `n` bytes; returns fewer when the peer closed.
    int read(void* buffer, int n, int t);
    // The same, for a record that began earlier: all of it by `by`.
    int read(void* buffer, int n, const Deadline& by);
    // Reads up to `n` bytes until `by`, without failing when the time runs
    // out: the count (fewer at the deadline or when the peer closed, which
    // `closed` then tells). Socket errors still raise.
    int readPart(void* buffer, int n, const Deadline& by, bool* closed = nullptr);
    // Reads what arrives without further waiting, up to `max` bytes; `t`
    // bounds the wait for the first byte.
    int readAvailable(void* buffer, int max, int t);
    // Writes all `n` bytes.
    int write(const void* buffer, int n, int t);
    // Moves what arrives, up to `max` bytes, into the pipe `pipeFd` without
    // copying it through user memory; 0 at the end or when `by` passed with
    // nothing there, -1 when the pipe is full.
    int readIntoPipe(int pipeFd, int max, const Deadline& by);

    bool close();
    const char* peerIpText();
    // Send and receive time-outs of the blocking calls, in milliseconds.
    bool setIoTimeouts(int ms);

    int handle() const { return handle_; }
    int state() const { return state_; }
    int lastError() const { return lastError_; }
    const std::string& failureText() const { return failureText_; }
    const sockaddr_in& peerAddress() const { return peer_; }

    // Answers to a peer that has already sent what comes next: written with
    // MSG_MORE, so that they leave in one segment with the answer that
    // follows. The bytes and their order stay the same. Whatever is held
    // goes out with the next write that has nothing behind it, before any
    // wait for input of this socket, with PushHeld, and at the close (the
    // kernel sends it after 200 ms at the latest anyway). Off by default.
    void coalesceAnswers(bool on) { coalesceAnswers_ = on; }
    // Sends what the answers above hold back; for waits on other things.
    void pushHeld();

protected:
    // Stores `code` as the last error; with code 0 returns false, otherwise
    // raises the label completed by the error's description.
    bool fail(const std::string& label, int code);
    bool fail(const std::string& label, int code, const std::string& description);

private:
    enum WaitResult {
        kReady,
        kTimeout,
        kWaitError
    };
    WaitResult waitFor(short events, const Deadline& by);
    // WaitFor for the transfer calls: false on a time-out (not a failure) and
    // after raising a wait error.
    bool waitReady(short events, const Deadline& by);
    // Reads until `n` bytes came: the first by `firstBy`, the rest by
    // `restBy`. With `strict`, a record cut short by the time fails.
    int readWithin(char* p, int n, const Deadline& firstBy, const Deadline& restBy, bool strict, bool* closed);
    // A dotted quad, else the first IPv4 address the resolver gives.
    bool resolve(const std::string& host, uint16_t port, const char* label, sockaddr_in& out);
    bool setBlocking(bool blocking);
    void fillPeerText();

    int handle_;
    int state_ = kNone;
    sockaddr_in peer_{};
    int lastError_ = 0;
    char peerText_[16] = {};
    std::string failureText_;
    uint32_t flags_ = 0;
    bool coalesceAnswers_ = false;
    bool held_ = false;  // written with MSG_MORE, not yet pushed
};

}  // namespace velumo
