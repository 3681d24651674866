// The rename of the options page (DiscoveryManager::renameOwnHost) reaches a
// peer that is in sync at once: the own change counter moves on, the
// refresh thread wakes and the peer gets the new name in an info exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_store.h"
#include "discovery/discovery_manager.h"
#include "hosts/host_table.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;

// A peer on 127.0.0.2 at the service port: it says "not in sync" to every
// counter check, answers every info message with its own, and keeps what
// it was told.
class ListeningPeer {
public:
    ListeningPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(8683);
        at.sin_addr.s_addr = inet_addr("127.0.0.2");
        listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0;
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
                timeval t{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
                std::string text;
                char buf[2048];
                while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0)
                        break;
                    text.append(buf, static_cast<std::size_t>(n));
                }
                const std::string answer =
                    text.rfind("S:", 0) == 0 ? "0" : "G:M_PEER_TWO\nN:peer\nS:1\nT:1\nV:1.70\n\n";
                ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                heard_.push_back(text);
            }
        });
    }
    ~ListeningPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    bool heard(const std::string& part) {
        std::lock_guard lock(mutex_);
        for (const std::string& t : heard_)
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    int fd_;
    bool listening_ = false;
    std::mutex mutex_;
    std::vector<std::string> heard_;
    std::thread thread_;
};

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(DiscoveryRename, APeerInSyncHearsTheNewNameWithinTwoSeconds) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    test::TempDir home;
    home.write("bin/data/config.ini", "[discovery]\nscan=0\nannounce=0\n");
    // The peer is stored from an earlier run, so the first probe finds it.
    home.write("bin/data/HostList.xml",
               "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist MacName=\"old name\">\r\n<item>\r\n"
               "\t<cHostName>peer</cHostName>\r\n\t<cHostIp>127.0.0.2</cHostIp>\r\n"
               "\t<cGuid>M_PEER_TWO</cGuid>\r\n\t<bVerType>1</bVerType>\r\n\t<bVerMain>1</bVerMain>\r\n"
               "\t<bVerSec>70</bVerSec>\r\n</item>\r\n</hostlist>");
    ListeningPeer peer;
    ASSERT_TRUE(peer.listening());
    SettingsStore options(home.str() + "/bin/velumo");
    options.applyStartupOverrides();
    HostTable table;
    DiscoveryManager discovery(options, table, home.str());
    ASSERT_TRUE(discovery.start());
    ASSERT_TRUE(waitFor([&] { return peer.heard("\nN:old name\n"); }, 5000));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto p = table.copyByAddress("127.0.0.2");
            return p && p->bOnlineFlag;
        },
        5000));
    // Let the first refresh pass end, so that the threads rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));

    const std::uint8_t before = discovery.ownCounter();
    const auto renamed = Clock::now();
    ASSERT_TRUE(discovery.renameOwnHost("新名字"));
    EXPECT_EQ(discovery.ownCounter(), static_cast<std::uint8_t>(before + 1));
    EXPECT_TRUE(waitFor([&] { return peer.heard("\nN:\xd0\xc2\xc3\xfb\xd7\xd6\n"); }, 2000));
    std::printf("the peer heard the new name %ld ms after the rename\n",
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - renamed).count()));
    // The same name again changes nothing.
    EXPECT_TRUE(discovery.renameOwnHost("新名字"));
    EXPECT_EQ(discovery.ownCounter(), static_cast<std::uint8_t>(before + 1));
    discovery.stop();
    EXPECT_NE(test::readFile(home.path() / "bin/data/HostList.xml").find("MacName=\"\xd0\xc2\xc3\xfb\xd7\xd6\""),
              std::string::npos);
}

}  // namespace
}  // namespace velumo
