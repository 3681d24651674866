#pragma once
// The failure a socket operation raises: its text and the socket error code.
#include <stdexcept>
#include <string>

namespace velumo {

class SocketError : public std::runtime_error {
public:
    SocketError(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
    // An errno value (see platform/socket_errors.h); negative for a failed
    // name resolution (a getaddrinfo code).
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace velumo
