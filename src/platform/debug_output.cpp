/*
 * Writes developer messages to standard error when VELUMO_DEBUG is exactly "1". debugTrace formats
 * and trims a message, then hands it to debugOutput, which adds the line end.
 */
#include "platform/debug_output.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velumo {

bool debugOutputEnabled() {
    // Read once, at the first call; later changes to the environment have no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("VELUMO_DEBUG");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

void debugOutput(const std::string& line) {
    if (!debugOutputEnabled())
        return;
    // One write per line: lines of several threads never interleave.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void debugTrace(const char* format, ...) {
    if (!debugOutputEnabled())
        return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length: for a text of 600 characters n is 600, but the
    // buffer holds 511.
    std::string line(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (!line.empty())
        debugOutput(line);
}

}  // namespace velumo
