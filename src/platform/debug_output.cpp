#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velumo {

void debugOutput(const std::string& line) {
    static const bool enabled = [] {
        const char* v = std::getenv("VELUMO_DEBUG");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (enabled) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace velumo
