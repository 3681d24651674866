#include "net/tcp_listener.h"

#include "platform/translatable.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>

namespace velumo {
namespace listen_detail {

const char* const kThreadFailText = VELUMO_TRANSLATABLE("Core", "线程创建失败,可能内存资源不足");
const char* const kThreadFailTitle = VELUMO_TRANSLATABLE("Core", "错误提示");
const char* const kNoDescriptorsText = VELUMO_TRANSLATABLE("Core", "打开的连接过多,暂时不接受新的连接");

bool NoticeGate::due() {
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::seconds(kNoticeSeconds)) {
        return false;
    }
    shown_ = true;
    last_ = now;
    return true;
}

bool listeningBroken(int error) {
    switch (error) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EOPNOTSUPP:
    case EFAULT:
        return true;
    default:
        return false;  // aborted handshakes, short of memory or descriptors: passing
    }
}

bool refusePending(int handle) {
    pollfd pfd{handle, POLLIN, 0};
    if (::poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN)) {
        return false;
    }
    const int fd = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

void defaultMessageBox(const std::string& text, const std::string& title) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

uint32_t nextThreadId() {
    static std::atomic<uint32_t> last{0};
    uint32_t id;
    do {
        id = ++last;
    } while (id == 0);
    return id;
}

void wakeListening(int handle) {
    // On Linux closing a descriptor does not end an accept blocked on it;
    // shutting the listening socket down does.
    ::shutdown(handle, SHUT_RDWR);
}

bool waitUntilFree(const std::atomic<uint32_t>& threadId, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (threadId.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace listen_detail

// The connection socket of the network core's own tests and tools.
template class TcpListener<TcpSocket>;

}  // namespace velumo
