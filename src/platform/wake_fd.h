#pragma once
// A wake-up that blocking calls can poll() on beside their own descriptor:
// an eventfd that stays readable from signal() until clear(). Threads that
// wait in poll() on a socket use it to end the wait at stop, since there is
// no thread termination.
namespace velumo {

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void signal();
    void clear();
    // For poll(): readable while signalled. -1 when no eventfd could be made.
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace velumo
