#pragma once
// A private nginx for tests that want a real web server: started on a free
// port of 127.0.0.1 with its own configuration, temporary folders and logs
// below a test folder, stopped (by its process id) when the object goes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velumo::test {

// The nginx program, or an empty path when it is not installed.
std::filesystem::path nginxProgram();

class NginxInstance {
public:
    // `folder` receives the configuration and logs; files are served from
    // `folder`/www. `serverDirectives` go inside the server block.
    NginxInstance(const std::filesystem::path& folder, const std::string& serverDirectives);
    ~NginxInstance();
    NginxInstance(const NginxInstance&) = delete;
    NginxInstance& operator=(const NginxInstance&) = delete;

    bool running() const { return pid_ > 0; }
    // Why it is not running.
    const std::string& why() const { return why_; }
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    std::filesystem::path root() const { return folder_ / "www"; }

private:
    bool start(const std::string& serverDirectives);
    void stop();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string why_;
};

}  // namespace velumo::test
