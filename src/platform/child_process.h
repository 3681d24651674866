#pragma once
// Starting other programs: always with an argument vector (no shell in
// between), always with a time limit.
#include <string>
#include <utility>
#include <vector>

namespace velumo {

// Folders searched for a program named without a '/': $PATH, then the
// administrator folders a normal user's PATH often lacks (firewall tools
// live there).
std::string defaultProgramSearchPath();

// Full path of the executable `name` in the ':'-separated `searchPath`; a
// name holding a '/' is taken as it is. Empty when no executable is found.
std::string findProgram(const std::string& name, const std::string& searchPath);

struct ChildOptions {
    int timeoutMs = 30000;      // the child is killed after this long
    bool captureOutput = true;  // stdout and stderr into ChildResult::output
    bool inheritStdin = false;  // false: stdin is /dev/null
    // Variables set (or replaced) in the child's copy of our environment.
    std::vector<std::pair<std::string, std::string>> env;
};

struct ChildResult {
    bool started = false;   // the program could be started at all
    bool timedOut = false;  // killed at the time limit
    int exitCode = -1;      // the exit status; -1 after a signal or a time-out
    std::string output;
};

// Runs argv[0] (a path, see findProgram) with argv and waits for it.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace velumo
