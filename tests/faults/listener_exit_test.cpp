// velumo-cli serve whose listening socket breaks down under it: it must end
// with a failure, so that whatever supervises it starts it again, and not
// stay up deaf or end as if it had been asked to.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "faults/load_fixture.h"
#include "support/private_network.h"

namespace velumo {
namespace {

constexpr std::uint16_t kPort = 8683;

// A copy of the listening socket of `port` that process `pid` holds; -1
// when there is none or it cannot be had (`why` then says why).
int listeningSocketOf(pid_t pid, std::uint16_t port, std::string& why) {
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        why = std::string("pidfd_open: ") + std::strerror(errno);
        return -1;
    }
    int found = -1;
    for (int fd = 0; fd < 256 && found < 0; ++fd) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
        if (copy < 0) {
            if (errno == EPERM || errno == ENOSYS) {
                why = std::string("pidfd_getfd: ") + std::strerror(errno);
                break;
            }
            continue;
        }
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(copy, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == port) {
            found = copy;
        } else {
            ::close(copy);
        }
    }
    ::close(process);
    if (found < 0 && why.empty())
        why = "no listening socket on the port";
    return found;
}

class ListenerExit : public test::ServeFixture {
protected:
    void SetUp() override {
        VELUMO_REQUIRE_PRIVATE_NETWORK();
        ServeFixture::SetUp();
    }
};

TEST_F(ListenerExit, AListeningSocketThatBreaksEndsServeWithAFailure) {
    ASSERT_NO_FATAL_FAILURE(startServe());
    std::string why;
    const int listening = listeningSocketOf(pid, kPort, why);
    if (listening < 0)
        GTEST_SKIP() << "cannot reach the instance's socket: " << why;
    // The same socket, shut down from here: every accept on it fails from
    // now on.
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    ::close(listening);
    const int code = serve->wait(5000);
    const std::string err = serve->stderrText();
    serve.reset();
    EXPECT_NE(code, -1) << "still running with a broken listening socket";
    EXPECT_NE(code, 0) << err;
    EXPECT_NE(err.find("stopped listening on port 8683: Accept.no.1:"), std::string::npos) << err;
}

}  // namespace
}  // namespace velumo
