#pragma once
// What the kernel tells about a running process: threads, memory, descriptors.
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace velumo::test {

// What /proc tells about a process; zeros once it is gone.
struct ProcStatus {
    int threads = 0;
    long rssKb = 0;
    long hwmKb = 0;
    int fds = 0;
};

inline ProcStatus procStatus(pid_t pid) {
    ProcStatus s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        long value = 0;
        if (std::sscanf(line.c_str(), "Threads: %ld", &value) == 1)
            s.threads = static_cast<int>(value);
        else if (std::sscanf(line.c_str(), "VmRSS: %ld", &value) == 1)
            s.rssKb = value;
        else if (std::sscanf(line.c_str(), "VmHWM: %ld", &value) == 1)
            s.hwmKb = value;
    }
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d))
            s.fds += e->d_name[0] != '.';
        closedir(d);
    }
    return s;
}

}  // namespace velumo::test
