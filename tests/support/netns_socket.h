#pragma once
// Sockets that live in a network namespace other than the test's own, for
// raw peers on a test network: a thread enters the namespace, makes the
// socket and leaves; the socket stays in that namespace wherever it is used.
#include <cstdint>
#include <string>

namespace velumo::test {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM, SOCK_RAW) and `protocol` in
// the named namespace (ip netns), or -1.
int socketInNamespace(const std::string& ns, int type, int protocol = 0);

// Sends one UDP datagram through `rawFd` (a SOCK_RAW, IPPROTO_RAW socket)
// with a source address of the caller's choice, as a host on the same link
// can: `from`:`port` to `to`:`port`. True when it went out.
bool sendForgedDatagram(int rawFd, const std::string& from, const std::string& to, std::uint16_t port,
                        const std::string& payload);

// A TCP connection from namespace `ns` to `address`:`port`, with 5 s
// send and receive time-outs; -1 when it could not connect.
int connectFromNamespace(const std::string& ns, const std::string& address, std::uint16_t port);

}  // namespace velumo::test
