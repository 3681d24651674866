#include "net/YServerListen.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>

namespace velumo {
namespace listen_detail {

const char* const kThreadFailText = "线程创建失败,可能内存资源不足";
const char* const kThreadFailTitle = "错误提示";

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
template class YServerListen<YSocket>;

}  // namespace velumo
