#include "support/power_cut.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "support/cli_process.h"

namespace velumo::test {
namespace {

constexpr int kAnswerMs = 20000;

}  // namespace

PowerCutFileSystem::PowerCutFileSystem(const std::string& at) : at_(at) {
    const std::string program = builtProgram("velumo-powercut-fs");
    if (::access(program.c_str(), X_OK) != 0) {
        why_ = "velumo-powercut-fs not built (libfuse3-dev)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = std::string("/dev/fuse: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("a mount namespace of our own: ") + std::strerror(errno);
        return;
    }
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        why_ = "pipe2 failed";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execl(program.c_str(), program.c_str(), at.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (pid < 0) {
        why_ = "fork failed";
        return;
    }
    pid_ = pid;
    if (command("") != "ready") {
        why_ = "the file system did not mount";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

PowerCutFileSystem::~PowerCutFileSystem() {
    if (pid_ > 0) {
        const std::string quit = "quit\n";
        if (::write(in_, quit.data(), quit.size()) < 0) {
            // It is gone already; the wait below tells.
        }
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::umount2(at_.c_str(), MNT_DETACH);
    }
    if (in_ >= 0)
        ::close(in_);
    if (out_ >= 0)
        ::close(out_);
}

std::string PowerCutFileSystem::command(const std::string& line) {
    if (!line.empty()) {
        const std::string sent = line + "\n";
        if (::write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            return "";
    }
    // One answer line ("ok ..."), or for the log every line up to "ok".
    std::string all;
    for (;;) {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            const std::string answer = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (line != "log" || answer.rfind("ok", 0) == 0)
                return line == "log" ? all : answer;
            all += answer + "\n";
            continue;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, kAnswerMs) <= 0)
            return "";
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return "";
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::uint64_t PowerCutFileSystem::changes() {
    const std::string a = command("count");
    return a.size() > 3 ? std::stoull(a.substr(3)) : 0;
}

void PowerCutFileSystem::armAt(std::uint64_t n) { command("arm " + std::to_string(n)); }

void PowerCutFileSystem::armAtOp(const std::string& op, const std::string& pathPart, int k) {
    command("armop " + op + " " + pathPart + " " + std::to_string(k));
}

void PowerCutFileSystem::cutNow() { command("cut"); }

bool PowerCutFileSystem::cut() { return command("cut?") == "ok 1"; }

void PowerCutFileSystem::revert() { command("revert"); }

void PowerCutFileSystem::reuseNextInode() { command("reuse"); }

std::vector<std::string> PowerCutFileSystem::log() {
    std::vector<std::string> lines;
    std::istringstream in(command("log"));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

}  // namespace velumo::test
