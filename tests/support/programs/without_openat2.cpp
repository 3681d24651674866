// without-openat2 PROGRAM [ARGS...]: runs PROGRAM with openat2 answering
// ENOSYS, as a kernel before 5.6 does, for it and every process it starts.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/child_runs.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: without-openat2 PROGRAM [ARGS...]\n");
        return 2;
    }
    if (const std::string failed = velumo::test::hideOpenat2(); !failed.empty()) {
        std::fprintf(stderr, "without-openat2: %s\n", failed.c_str());
        return 77;
    }
    ::execv(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
