/*
 * Runs a program or a function in a forked child and brings its output and exit status back.
 * runProgram and runInChild fork and leave reading, the time-out and reaping to collect; the runs
 * that need a changed system hand runInChild a set-up step to go before the body. HeldChild uses
 * its pipe the other way round: the child blocks on it until go() writes a byte or wait() closes
 * it.
 */
#include "support/child_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <cstring>

extern char** environ;

namespace velumo::test {
namespace {

// Tells runInChild that the pipe holds a set-up error and not a result, so a body must not end the
// process with this code itself.
constexpr int kSetupFailed = 77;

// A pipe may take only part of a long string; the rest is offered again from `done`. An error
// other than EINTR ends the writing without a word to the caller.
void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads `fd` until end of file or until the time is up; then reaps `pid`.
ChildRun collect(pid_t pid, int fd, int timeoutMs) {
    ChildRun run;
    char buf[4096];
    bool timedOut = false;
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // write and never exit.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            timedOut = true;
            break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The killed child is still reaped below, so no zombie stays, and exitCode keeps its -1
    // whatever the status says.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

}  // namespace

ChildRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                    int timeoutMs) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        envText.emplace_back(*e);
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    // These arrays point into the strings of `argv` and `envText`, so `envText` must be complete
    // by now: a later insert could move its strings. execve needs a null pointer at the end of
    // both.
    std::vector<char*> args, env;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envText)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    // The copies dup2 makes on 1 and 2 lose the close-on-exec flag, the originals keep it. The
    // program thus holds no stray write end that would delay the end of file.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(args[0], args.data(), env.data());
        _exit(127);
    }
    ::close(fds[1]);
    return collect(pid, fds[0], timeoutMs);
}

ReadOnlyRun runInChild(const std::function<std::string()>& setUp,
                       const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {false, "pipe failed", {}};
    // Text still in the stdio buffers would be copied by the fork and could be printed by both
    // processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, "fork failed", {}};
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (const std::string failed = setUp(); !failed.empty()) {
            writeAll(fds[1], failed);
            _exit(kSetupFailed);
        }
        writeAll(fds[1], body());
        // _exit leaves out the exit handlers and static destructors inherited from the parent,
        // which are the parent's to run.
        _exit(0);
    }
    ::close(fds[1]);
    const ChildRun run = collect(pid, fds[0], 20000);
    if (run.exitCode == kSetupFailed)
        return {false, run.output, {}};
    // A body that aborts before writing anything gives exitCode -1, and so the result "<child
    // ended abnormally: >" with `available` still true.
    if (run.exitCode != 0)  // a failure of the body, not of the set-up
        return {true, {}, "<child ended abnormally: " + run.output + ">"};
    return {true, {}, run.output};
}

ReadOnlyRun runWithReadOnlyFolder(const std::string& folder,
                                  const std::function<std::string()>& body) {
    return runInChild(
        [&]() -> std::string {
            // The order matters. The new namespace comes first, then / is made private so that
            // later mounts do not spread back to the parent's namespace. A bind mount takes its
            // read-only flag only in a second, remounting call. The first step that fails ends the
            // chain and is named with its errno.
            const char* step = nullptr;
            if (::unshare(CLONE_NEWNS) != 0)
                step = "unshare(CLONE_NEWNS)";
            else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                step = "making / private";
            else if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
                step = "bind mount";
            else if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                step = "read-only remount";
            return step ? std::string(step) + ": " + std::strerror(errno) : std::string();
        },
        body);
}

std::string hideOpenat2() {
    // openat2 answers ENOSYS, as on a kernel before 5.6; every other call
    // goes through. The filter needs no privilege once no_new_privs is set.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length counts instructions, here 4, not bytes. The jump's 0 and 1 are instructions to
    // skip: openat2 falls through to the ENOSYS answer, another call skips it and is allowed.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("no_new_privs: ") + std::strerror(errno);
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("seccomp filter: ") + std::strerror(errno);
    return {};
}

ReadOnlyRun runWithoutOpenat2(const std::function<std::string()>& body) {
    // The filter cannot be taken off again, so it is installed in the child, where it ends with
    // the process.
    return runInChild(hideOpenat2, body);
}

HeldChild::HeldChild(const std::function<int()>& body) {
    int fds[2];
    // pid_ and goFd_ keep their -1, so forked() and go() answer false and wait() gives -1.
    if (::pipe(fds) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[1]);
        char c;
        // The child has closed its own write end, so read returns 0 once the parent closes the
        // other without writing, and the child exits with 20.
        const bool told = ::read(fds[0], &c, 1) == 1;
        ::_exit(told ? body() : 20);
    }
    ::close(fds[0]);
    if (pid_ < 0) {
        ::close(fds[1]);
        return;
    }
    goFd_ = fds[1];
}

HeldChild::~HeldChild() {
    wait();
}

// Works once: the pipe is closed after the byte, and a second call finds goFd_ at -1.
bool HeldChild::go() {
    if (goFd_ < 0)
        return false;
    const bool told = ::write(goFd_, "g", 1) == 1;
    ::close(goFd_);
    goFd_ = -1;
    return told;
}

int HeldChild::wait() {
    // Closing must come before waitpid, or a child that was never told would block in read while
    // the parent waits for it.
    if (goFd_ >= 0) {  // never told: it exits with 20
        ::close(goFd_);
        goFd_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    // The pid is spent once reaped; the destructor's own wait() then returns at once.
    pid_ = -1;
    return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velumo::test
