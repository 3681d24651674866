#pragma once
// Running code and programs in child processes: for behaviour that ends the
// process, and for views of the file system that only a private mount
// namespace can give (root ignores permission bits, a read-only mount does not).
#include <functional>
#include <string>
#include <vector>

namespace velumo::test {

struct ChildRun {
    int exitCode = -1;   // -1 when the child did not exit normally (signal, time-out)
    std::string output;  // what the child wrote to stdout and stderr
};

// Runs `argv` (argv[0] is the program's path) with the environment of this
// process plus `extraEnv` ("NAME=value" items). Killed after `timeoutMs`.
ChildRun runProgram(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv = {}, int timeoutMs = 20000);

struct ReadOnlyRun {
    bool available = false;  // false: the child's set-up failed
    std::string why;         // the reason when not available
    std::string result;      // what `body` returned (a marked text if it crashed)
};

// Forks; the child runs `setUp` (an empty result: it worked, else why not),
// then `body`, and hands body's result back.
ReadOnlyRun runInChild(const std::function<std::string()>& setUp,
                       const std::function<std::string()>& body);

// Forks; the child makes `folder` a read-only bind mount in a mount namespace
// of its own, runs `body` and hands its result back. The rest of the system
// never sees the read-only mount.
ReadOnlyRun runWithReadOnlyFolder(const std::string& folder,
                                  const std::function<std::string()>& body);

// In the calling process, for good: openat2 fails with ENOSYS, as on a
// kernel before 5.6. Empty when done, else why not.
std::string hideOpenat2();
// Forks; the child runs `body` with openat2 hidden and hands its result back.
ReadOnlyRun runWithoutOpenat2(const std::function<std::string()>& body);

// A child forked at once (before the caller starts any thread) that runs
// `body` only when told to go, then exits with what it returned (20 when the
// parent never said go).
class HeldChild {
public:
    explicit HeldChild(const std::function<int()>& body);
    ~HeldChild();  // a child still held is told nothing and waited for
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    bool forked() const { return pid_ > 0; }
    // Lets the body run; false when the child cannot be told.
    bool go();
    // The exit code once it ended; -1 when it did not exit normally.
    int wait();

private:
    int pid_ = -1;
    int goFd_ = -1;
};

}  // namespace velumo::test
