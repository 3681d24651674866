#include "platform/socket_errors.h"

#include <csignal>
#include <cstring>

namespace velumo::sockerr {

std::string text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    return s ? std::string(s) : std::string("Unknown error ") + std::to_string(code);
}

void startSocketLibrary() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace velumo::sockerr
