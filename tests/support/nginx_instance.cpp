/*
 * Writes a configuration for a free loopback port, starts nginx as a child process and polls until
 * the port accepts a connection. A start that fails leaves its reason in why_ and no process
 * behind, and the constructor tries up to three times without throwing, so callers check
 * running(). pid_ is set only after a successful start; stopping relies on that and reaps the
 * child.
 */
#include "support/nginx_instance.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velumo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Closing the
// socket frees the port again, so nothing reserves it for the caller. Returns 0 when any step
// fails.
uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// A completed connect is enough; no request is sent, and the connection is closed at once.
bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

std::filesystem::path nginxProgram() {
    // The fixed places come first because sbin folders are often missing from an ordinary user's
    // PATH. The first executable match wins.
    std::vector<std::filesystem::path> candidates = {"/usr/sbin/nginx", "/usr/local/sbin/nginx"};
    if (const char* path = std::getenv("PATH")) {
        std::istringstream folders(path);
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            // An empty PATH entry would mean the current folder; it is skipped.
            if (!folder.empty()) candidates.push_back(std::filesystem::path(folder) / "nginx");
        }
    }
    for (const auto& c : candidates) {
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    return {};
}

NginxInstance::NginxInstance(const std::filesystem::path& folder, const std::string& serverDirectives)
    : folder_(folder) {
    std::filesystem::create_directories(root());
    // A port found free may be taken before nginx binds it; try again then.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        start(serverDirectives);
    }
}

NginxInstance::~NginxInstance() {
    stop();
}

std::string NginxInstance::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool NginxInstance::start(const std::string& serverDirectives) {
    const std::filesystem::path program = nginxProgram();
    if (program.empty()) {
        why_ = "nginx is not installed";
        return false;
    }
    port_ = freeLoopbackPort();
    const std::string dir = folder_.string();
    std::filesystem::create_directories(folder_ / "tmp");
    std::ostringstream conf;
    // With daemon and master process off, nginx stays the very process forked below, so its pid
    // can be watched, signalled and reaped. The temporary paths point into the test folder, so
    // nginx need not write to its built-in locations.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  default_type text/plain;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n"
         << "  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir << "/www;\n"
         << serverDirectives << "\n  }\n}\n";
    const std::string confPath = dir + "/nginx.conf";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(confPath) << conf.str();

    const std::string logPath = dir + "/error.log";
    const std::string outPath = dir + "/output.log";
    // -e names the error log on the command line, so messages from before the configuration is
    // read land there too.
    std::vector<std::string> args = {program.string(), "-p", dir + "/", "-e", logPath, "-c", confPath};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change or go before execv. The
    // array is built before the fork, leaving the child only a few system calls.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        why_ = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Output goes to a file so that a failed start can quote it. If execv returns, _exit ends
        // the child without running the test program's exit handlers.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        int status = 0;
        // Checked on every round: a child that ended, for instance over a bad directive, is reaped
        // here and reported at once instead of after 5 s.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            why_ = "nginx ended at start: " + readFile(outPath) + readFile(logPath);
            return false;
        }
        if (accepts(port_)) {
            pid_ = pid;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    why_ = "nginx did not start listening";
    return false;
}

// Asks with SIGTERM first, waits up to 3 s, then kills. Either way waitpid collects the child, so
// no zombie remains.
void NginxInstance::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes running() false and a further stop() do nothing, so a reused process id is not
    // signalled.
    pid_ = -1;
}

}  // namespace velumo::test
