#pragma once
// Unix-domain sockets named by a file in one of our private folders: the
// pipes and the hand-off socket of the single instance.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace velumo {

sockaddr_un unixAddress(const std::string& path);

// A socket of `type` (SOCK_STREAM, SOCK_SEQPACKET), close-on-exec and
// non-blocking. -1 with errno on failure.
int newUnixSocket(int type);

// Connects without waiting: a Unix connect completes at once or fails.
// -1 with errno on failure: ENOENT or ECONNREFUSED when nobody listens,
// EAGAIN when the listener's backlog is full.
int connectUnix(const std::string& path, int type);

// Binds `fd` (a socket of `type`) to `path`. A socket file that nobody
// listens on any more is taken over; anything else in the way (a live
// server, a file that is not a socket) makes it fail with EADDRINUSE.
bool bindReplacingStale(int fd, const std::string& path, int type);

// Which file a listener's name is. A server that took over a stale file of
// the same path owns the name afterwards, so a listener withdraws it only
// while it is still the file it bound.
struct SocketFileId {
    dev_t dev = 0;
    ino_t ino = 0;
};
// False with errno when `path` cannot be looked at.
bool socketFileIdOf(const std::string& path, SocketFileId& id);
void unlinkIfStill(const std::string& path, const SocketFileId& id);

}  // namespace velumo
