/*
 * Starts the command-line program as a child with a home of its own and lets a test follow its
 * output while it runs. Bytes leave the two pipes only through readSome, which cuts stdout into
 * lines and keeps stderr as one text; the waiting methods, running() and stderrText() call it, so
 * what is held grows only during such calls. exitCode_ is -2 until the child is reaped, and it is
 * checked before the pid is signalled or waited for, since a reaped pid may belong to another
 * process.
 */
#include "support/cli_process.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velumo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, as poll would take a negative time-out for waiting without end.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string builtProgram(const std::string& name) { return std::string(VELUMO_BIN_DIR) + "/" + name; }

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& home,
                       const std::vector<std::string>& extraEnv,
                       const std::vector<std::string>& wrapper) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // English, whatever the developer's own locale, unless `extraEnv` says
    // otherwise; `extraEnv` replaces what this process has of the same names.
    std::vector<std::string> given = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                      "XDG_DATA_HOME=" + home + "/.local/share",  // its trash too
                                      "LANG=C.UTF-8", "LC_ALL=", "LC_MESSAGES=", "LANGUAGE="};
    // The name keeps its "=", so that "LANG=" does not match "LANGUAGE=en". An entry without "="
    // gives an empty name, which every listed entry starts with, and is therefore dropped from the
    // inherited ones.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    auto in = [&](const std::vector<std::string>& list, const std::string& name) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return e.starts_with(name); });
    };
    // Each name comes from one source: `extraEnv` before `given`, `given` before this process's
    // environment. With HOME=/x in `extraEnv`, both the HOME in `given` and the inherited one are
    // left out.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!in(given, nameOf(*e)) && !in(extraEnv, nameOf(*e)))
            env.emplace_back(*e);
    for (const std::string& g : given)
        if (!in(extraEnv, nameOf(g)))
            env.push_back(g);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // A wrapper comes first and gets the program and its arguments as its own last arguments. Its
    // first item must be a path, as execve does not search PATH.
    std::vector<std::string> argv = wrapper;
    // VELUMO_TEST_CLI runs another build instead (an older one, to measure
    // what a change mended).
    const char* other = std::getenv("VELUMO_TEST_CLI");
    argv.push_back(other && other[0] ? other : builtProgram("velumo-cli"));
    argv.insert(argv.end(), args.begin(), args.end());

    // Built before the fork, so that the child has nothing to allocate: another thread of the
    // parent could have held the allocator's lock at that moment.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // With these left open in the parent, the pipes would never report their end.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

CliProcess::~CliProcess() {
    // Only a child not yet reaped is killed, and then waited for so that no zombie stays.
    if (exitCode_ == -2 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool CliProcess::readSome(int timeoutMs) {
    // poll passes over a negative descriptor, so a stream that has ended no longer wakes it while
    // the other is still open.
    pollfd fds[2] = {{outOpen_ ? out_ : -1, POLLIN, 0}, {errOpen_ ? err_ : -1, POLLIN, 0}};
    if ((!outOpen_ && !errOpen_) || poll(fds, 2, timeoutMs) <= 0)
        return false;
    char buf[4096];
    bool got = false;
    // At the end of a pipe poll may report POLLHUP alone; the read that then returns 0 is what
    // marks the stream as closed.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) {
            got = true;
            partial_.append(buf, static_cast<size_t>(n));
            // A read may end in the middle of a line. After "ab\ncd" the line "ab" is stored and
            // "cd" stays in partial_ until its newline comes.
            size_t nl;
            while ((nl = partial_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        } else {
            outOpen_ = false;
        }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(err_, buf, sizeof buf);
        if (n > 0) {
            got = true;
            stderr_.append(buf, static_cast<size_t>(n));
        } else {
            errOpen_ = false;
        }
    }
    // False means that no bytes came, be it for the time-out or the end of a stream; callers tell
    // the two apart by outOpen_.
    return got;
}

std::string CliProcess::waitForLine(const std::string& text, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Starts from the first line held, so a line that came before this call is found too, and a
    // repeated call with the same text finds the same line again.
    size_t checked = 0;
    while (true) {
        for (; checked < lines_.size(); ++checked)
            if (lines_[checked].find(text) != std::string::npos)
                return lines_[checked++];
        int left = msLeft(deadline);
        if (left == 0)
            return {};
        // Short turns of at most 100 ms, after each of which the new lines and the deadline are
        // looked at again.
        if (!readSome(left > 100 ? 100 : left) && !outOpen_)
            return {};  // the program closed its output: no more lines
    }
}

std::size_t CliProcess::waitForLines(const std::string& text, std::size_t count, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t checked = 0;
    std::size_t found = 0;
    while (true) {
        for (; checked < lines_.size(); ++checked)
            found += lines_[checked].find(text) != std::string::npos;
        int left = msLeft(deadline);
        // Lines already held are counted before the time is checked, so a time-out of 0 still
        // counts them. The result may exceed `count` when several lines came in one read.
        if (found >= count || left == 0)
            return found;
        if (!readSome(left > 100 ? 100 : left) && !outOpen_)
            return found;
    }
}

std::string CliProcess::stderrText() {
    // Takes what is there now without waiting; a program still running may write more later.
    while (readSome(0)) {
    }
    return stderr_;
}

void CliProcess::signal(int sig) {
    if (pid_ > 0 && exitCode_ == -2)
        kill(pid_, sig);
}

bool CliProcess::running() {
    if (exitCode_ != -2)
        return false;
    int status = 0;
    // This call also reaps the child if it has ended, so its status must be stored below: it
    // cannot be asked for again.
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
        readSome(0);
        return true;
    }
    // Output written just before the exit is still in the pipes and is collected here.
    while (readSome(0)) {
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int CliProcess::wait(int timeoutMs) {
    if (exitCode_ != -2)
        return exitCode_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (true) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (msLeft(deadline) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exitCode_ = -1;
            return exitCode_;
        }
        // Serves as the pause between two looks at the child and empties the pipes, so that a
        // program with much to say does not block on a full one and never exit.
        readSome(20);
    }
    while (readSome(0)) {
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
}

}  // namespace velumo::test
