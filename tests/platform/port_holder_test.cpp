// Who holds a listening port: this process found by its socket, another
// user's socket named by its owner only, and a port nobody holds.
#include "platform/port_holder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velumo {
namespace {

namespace fs = std::filesystem;

TEST(PortHolderTest, FindsThisProcessBehindItsListeningSocket) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(findPortHolder(port));  // bound, not yet listening
    ASSERT_EQ(::listen(fd, 1), 0);

    const std::optional<PortHolder> holder = findPortHolder(port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->uid, ::getuid());
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_FALSE(holder->command.empty());
    ::close(fd);
    EXPECT_FALSE(findPortHolder(port));
}

// Another user's socket: its descriptors are not ours to read, so only the
// owner is named.
TEST(PortHolderTest, AnotherUsersSocketNamesItsOwnerOnly) {
    const fs::path proc = fs::temp_directory_path() / ("velumo-proc-" + std::to_string(::getpid()));
    fs::create_directories(proc / "net");
    const std::uint32_t other = ::getuid() + 4242;
    std::ofstream(proc / "net/tcp")
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
        << "   1: 00000000:21EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  " << other
        << "        0 222 1\n"
        << "   2: 0100007F:21EB 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n";
    std::ofstream(proc / "net/tcp6");

    const std::optional<PortHolder> holder = findPortHolder(8683, proc.string());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->uid, other);
    EXPECT_EQ(holder->pid, 0);
    EXPECT_FALSE(findPortHolder(8684, proc.string()));
    fs::remove_all(proc);
}

}  // namespace
}  // namespace velumo
