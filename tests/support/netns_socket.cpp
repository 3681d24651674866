/*
 * Creates a socket inside a named network namespace and, on request, connects it from there. A
 * socket keeps the namespace it was made in, so only its creation needs the short-lived thread,
 * and the caller's own namespace never changes. The returned descriptor belongs to the caller.
 */
#include "support/netns_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

namespace velumo::test {

int socketInNamespace(const std::string& ns, int type) {
    int fd = -1;
    // setns changes only the calling thread, so a thread of its own does it.
    std::thread([&] {
        const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (::setns(nsFd, CLONE_NEWNET) == 0)
            fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        ::close(nsFd);
    }).join();
    return fd;
}

int connectFromNamespace(const std::string& ns, const std::string& address, std::uint16_t port) {
    const int fd = socketInNamespace(ns, SOCK_STREAM);
    if (fd < 0)
        return -1;
    // Set before connecting, because on Linux the send time-out also limits how long a blocking
    // connect may take.
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velumo::test
