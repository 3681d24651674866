// The asking side of the presence exchanges on arbitrary answers: a stub
// peer of this target's own answers every connection with the input (all
// of it at once, then the end of its writing side), reads what the asker
// wrote, and closes once the asker has. Publications go to a stand-in for
// the user-record pipe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/presence_client.h"
#include "support/presence_script.h"
#include "support/presence_stand_in.h"

using namespace velumo;
using namespace velumo::fuzz;

namespace {

class StubPeer {
public:
    StubPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);  // every loopback address of the table
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { run(); }).detach();  // lives as long as the process
    }
    std::uint16_t port() const { return port_; }
    void setAnswer(std::string_view answer) {
        std::lock_guard l(lock_);
        answer_.assign(answer);
    }

private:
    void run() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string answer;
            {
                std::lock_guard l(lock_);
                answer = answer_;
            }
            const timeval wait{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            for (std::size_t at = 0; at < answer.size();) {
                const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // Closing on unread bytes would reset the answer away.
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            const linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
        }
    }

    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::string answer_;
};

StubPeer& peer() {
    static StubPeer* p = new StubPeer;
    return *p;
}

const char* peerAddress(int pick) {
    switch (pick & 3) {
    case 0:
        return kStoredHost;
    case 1:
        return kContactedHost;
    default:
        return kStrangers[pick & 1];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    PresenceStandIn& in = PresenceStandIn::get();
    StubPeer& stub = peer();
    stub.setAnswer(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    in.isAnswer.store(1);
    in.port.store(stub.port());
    const PresenceContext ctx = in.context();
    const std::string address = peerAddress(data[1]);

    HostRecord buffer;
    if (const auto own = ctx.ownRecord())
        buffer = *own;
    using namespace presence_script;
    switch (data[0] % kExchanges) {
    case kAliveProbe:
        aliveProbe(ctx, address);
        break;
    case kInfoExchange: {
        const int r = infoExchange(ctx, address, nullptr, 1);
        if (r != info_result::kNoConnection && r != info_result::kFailed && r != info_result::kDone &&
            r != info_result::kNoIdentity)
            std::abort();
        break;
    }
    case kCounterSync:
        counterSync(ctx, buffer, 1, address);
        break;
    case kRecordSwap:
        recordSwap(ctx, buffer, 1, address);
        break;
    default:
        serviceProbe(ctx, address);
        break;
    }
    return 0;
}
