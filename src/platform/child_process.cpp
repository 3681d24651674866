/*
 * Finds executables and runs them as child processes under a time limit, optionally collecting
 * what they print. A bare program name is first turned into a path by walking a ':'-separated
 * folder list, because the spawn itself does no search. The run then prepares a pipe, signal
 * settings and an environment, spawns, and loops between reading the pipe and checking whether the
 * child has exited. The child's exit or the deadline ends that loop, not the end of its output.
 * The pipe is therefore read once more afterwards if it is still open.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // A folder can pass the X_OK check too, hence the test for a regular file; stat follows links,
    // so a link to a program counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string item(*e);
        bool replaced = false;
        // Comparing one character past the name takes in the '=', so an override of PATH leaves
        // PATHEXT=... alone.
        for (const auto& [name, value] : options.env)
            replaced = replaced || item.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(item);
    }
    for (const auto& [name, value] : options.env)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged; the closing null
// marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Non-blocking check; true once the child is reaped.
bool reaped(pid_t pid, int* status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *status = -1;  // not ours to wait for any more (ECHILD): no exit code
            return true;
        }
        return false;
    }
}

// Reads what is there without blocking; false at end of data.
bool drain(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes means that all write ends are closed; any error other than "nothing
        // there yet" is treated as the end as well.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

std::string defaultProgramSearchPath() {
    const char* path = std::getenv("PATH");
    std::string p = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
    // Appended last, so a program found in the user's own PATH wins.
    return p + ":/usr/local/sbin:/usr/sbin:/sbin";
}

std::string findProgram(const std::string& name, const std::string& searchPath) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : std::string();
    std::size_t start = 0;
    // With "/usr/bin:/bin" the entries start at 0 and 9; the next start, 14, is past the size of
    // 13 and ends the loop.
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string dir = searchPath.substr(start, end - start);
        // An empty entry would mean the working folder: never searched.
        if (!dir.empty() && dir.front() == '/') {
            const std::string candidate = dir + "/" + name;
            if (isExecutableFile(candidate))
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty() || argv[0].empty())
        return result;

    // Close-on-exec keeps both pipe ends out of the started program; the copies made by dup2 as 1
    // and 2 don't inherit the flag and stay open.
    int outPipe[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.inheritStdin)
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    }
    // A signal mask or ignored signals of ours must not leak into the child.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = childEnvironment(options);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While our copy of the write end is open, reading would never reach the end of data.
    if (options.captureOutput)
        ::close(outPipe[1]);
    if (rc != 0) {
        if (options.captureOutput)
            ::close(outPipe[0]);
        return result;
    }
    result.started = true;

    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    int status = 0;
    bool done = false;
    int fd = options.captureOutput ? outPipe[0] : -1;
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (!done) {
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 20);
            // The child may close its output and keep running, so from here on the loop just
            // sleeps between checks.
            if (!drain(fd, result.output)) {
                ::close(fd);
                fd = -1;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Checked before the deadline, so a child that has just finished in time isn't reported as
        // timed out.
        done = reaped(pid, &status);
        if (!done && Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // SIGKILL can't be caught, so this blocking wait is expected to be short; it reaps the
            // child so that no zombie remains.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.timedOut = true;
            done = true;
        }
    }
    if (fd >= 0) {
        // A grandchild may still hold the pipe: take what is there, no more.
        drain(fd, result.output);
        ::close(fd);
    }
    // After a signal, or the status of -1 set by reaped(), WIFEXITED is false and exitCode keeps
    // its -1.
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace velumo
