#pragma once
// A loopback TCP server of a fuzz target's own that answers every
// connection with the input of the moment; its thread lives as long as the
// process.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace velumo::fuzz {

class AnsweringServer {
public:
    // Serves one accepted connection with the answer of the moment.
    using Serve = std::function<void(int fd, const std::string& answer)>;
    // On 127.0.0.1, or with `everyAddress` on every local address.
    AnsweringServer(bool everyAddress, Serve serve);
    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    std::uint16_t port() const { return port_; }
    void setAnswer(std::string_view answer);

private:
    void run();

    Serve serve_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::string answer_;
};

// Writes all of `bytes` (less when the peer goes).
void sendAll(int fd, std::string_view bytes);

}  // namespace velumo::fuzz
