/*
 * Uses a non-blocking flock to tell a first instance from a later one, and passes a later one's
 * command line on. The lock lasts as long as the descriptor, so the object has to outlive the work
 * it guards. The hand-off has its own sender and does not look at the lock.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace velumo {

SingleInstanceLock::SingleInstanceLock(const std::string& folder) {
    if (folder.empty())
        return;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + kSingleInstanceName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        return;
    int rc;
    do
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_ = State::Acquired;
        return;
    }
    // Read before close(), which may overwrite errno.
    state_ = errno == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    ::close(fd_);
    fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);  // releases the lock; the file stays for the next instance
}

std::size_t characterCount(std::string_view utf8) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character: "é" (C3 A9) counts as 1.
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

bool handOffToRunningInstance(const std::string& folder, const std::string& commandLine,
                              const InstanceTiming& timing) {
    HandOffSender sender(folder);
    bool found = sender.find();
    if (characterCount(commandLine) <= kShortCommandLine)
        return found && sender.send({}, timing.handOffTimeoutMs);  // to the front, nothing more
    // The running instance may still be starting: its receiver comes with
    // its window.
    for (int i = 0; !found && i < timing.retries; ++i) {
        // With the defaults, 100 looks after 100 ms each give the receiver about ten seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(timing.waitMs));
        found = sender.find();
    }
    return found && sender.send(commandLine, timing.handOffTimeoutMs);
}

}  // namespace velumo
