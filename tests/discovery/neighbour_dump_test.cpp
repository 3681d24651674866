// The reading of a neighbour dump from the bytes the kernel answers, with
// the damaged and foreign messages a reader must step over.
#include "discovery/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velumo {
namespace {

// A dump built message by message, each aligned as the kernel aligns them.
class Dump {
public:
    // A neighbour message with `attributes` (type, payload size) whose NDA_DST
    // payloads hold `address`.
    Dump& neighbour(std::uint8_t family, std::uint16_t state, const char* address,
                    std::vector<std::pair<std::uint16_t, std::uint16_t>> attributes = {{NDA_DST, 4}}) {
        std::vector<char> body(NLMSG_ALIGN(sizeof(ndmsg)));
        ndmsg nd{};
        nd.ndm_family = family;
        nd.ndm_state = state;
        nd.ndm_ifindex = 1;  // loopback: always there
        std::memcpy(body.data(), &nd, sizeof nd);
        for (auto [type, size] : attributes) {
            std::vector<char> a(RTA_SPACE(size));
            rtattr head{static_cast<std::uint16_t>(RTA_LENGTH(size)), type};
            std::memcpy(a.data(), &head, sizeof head);
            const std::uint32_t ip = inet_addr(address);
            std::memcpy(RTA_DATA(reinterpret_cast<rtattr*>(a.data())), &ip, std::min<std::size_t>(size, 4));
            body.insert(body.end(), a.begin(), a.end());
        }
        return message(RTM_NEWNEIGH, body);
    }
    Dump& message(std::uint16_t type, const std::vector<char>& body, int lengthChange = 0) {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body.size()) + lengthChange);
        h.nlmsg_type = type;
        const std::size_t at = bytes_.size();
        bytes_.resize(at + NLMSG_SPACE(body.size()));
        std::memcpy(bytes_.data() + at, &h, sizeof h);
        std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body.data(), body.size());
        return *this;
    }
    // Copied into aligned memory, as a receive buffer is.
    bool readInto(NeighbourDump& dump) const {
        std::vector<nlmsghdr> aligned(bytes_.size() / sizeof(nlmsghdr) + 1);
        std::memcpy(aligned.data(), bytes_.data(), bytes_.size());
        return dump.take(aligned.data(), bytes_.size());
    }

private:
    std::vector<char> bytes_;
};

std::vector<std::uint32_t> addresses(const NeighbourDump& dump) {
    std::vector<std::uint32_t> out;
    for (const Neighbour& n : dump.neighbours) {
        EXPECT_EQ(n.interfaceName, "lo");
        out.push_back(n.address);
    }
    return out;
}

TEST(NeighbourDump, TakesLiveIpv4NeighboursAndStepsOverTheRest) {
    NeighbourDump dump;
    Dump bytes;
    bytes.neighbour(AF_INET, NUD_REACHABLE, "10.0.0.1")
        .neighbour(AF_INET, NUD_FAILED, "10.0.0.2")      // not live
        .neighbour(AF_INET6, NUD_REACHABLE, "10.0.0.3")  // not IPv4
        .neighbour(AF_INET, NUD_STALE, "10.0.0.4", {{NDA_LLADDR, 6}, {NDA_DST, 4}})
        .neighbour(AF_INET, NUD_STALE, "10.0.0.5", {{NDA_DST, 3}})  // short address
        .message(RTM_NEWROUTE, std::vector<char>(sizeof(ndmsg)))    // another kind
        .message(RTM_NEWNEIGH, std::vector<char>(2));               // no room for its body
    EXPECT_TRUE(bytes.readInto(dump));                              // no end yet: more buffers may come
    EXPECT_EQ(addresses(dump), (std::vector<std::uint32_t>{0x0A000001, 0x0A000004}));
    EXPECT_EQ(dump.neighbours[1].state, NUD_STALE);

    Dump last;
    last.neighbour(AF_INET, NUD_PERMANENT, "10.0.0.6").message(NLMSG_DONE, std::vector<char>(4));
    EXPECT_FALSE(last.readInto(dump));
    EXPECT_EQ(dump.neighbours.size(), 3u);
}

TEST(NeighbourDump, StopsAtAMessageLongerThanTheBuffer) {
    NeighbourDump dump;
    Dump bytes;
    bytes.neighbour(AF_INET, NUD_REACHABLE, "10.0.0.1").message(RTM_NEWNEIGH, std::vector<char>(sizeof(ndmsg)), 4096);
    bytes.readInto(dump);
    EXPECT_EQ(addresses(dump), (std::vector<std::uint32_t>{0x0A000001}));

    NeighbourDump error;
    EXPECT_FALSE(Dump().message(NLMSG_ERROR, std::vector<char>(sizeof(nlmsgerr))).readInto(error));
    EXPECT_TRUE(error.neighbours.empty());
}

}  // namespace
}  // namespace velumo
