/*
 * Moves the caller into a new network namespace and switches on its loopback interface, which
 * starts out down.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velumo::test {

bool enterPrivateNetwork(std::string* why) {
    auto fail = [&](const char* what) {
        if (why)
            *why = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNET) != 0)
        return fail("unshare(CLONE_NEWNET)");
    // Opened after unshare, so its ioctls act on the new namespace's lo and not on the machine's.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    // close may change errno, which fail reads for its message.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok ? true : fail("bringing lo up");
}

}  // namespace velumo::test
