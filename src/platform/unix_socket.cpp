/*
 * Opens, connects and binds non-blocking Unix-domain sockets by path, reporting failure through
 * errno. Binding over a leftover file relies on connecting to it first: a refused connection marks
 * the file as stale, so it is unlinked and the bind tried once more. Device and inode numbers tell
 * a listener later whether the name is still its own file.
 */
#include "platform/unix_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velumo {

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array, so the zero fill above still ends the string.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

int newUnixSocket(int type) {
    return ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int connectUnix(const std::string& path, int type) {
    int fd = newUnixSocket(type);
    if (fd < 0)
        return -1;
    const sockaddr_un addr = unixAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // close() may change errno, and bindReplacingStale() decides by the value connect() left.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool bindReplacingStale(int fd, const std::string& path, int type) {
    const sockaddr_un addr = unixAddress(path);
    auto tryBind = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    };
    if (tryBind())
        return true;
    if (errno != EADDRINUSE)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = EADDRINUSE;
        return false;
    }
    int probe = connectUnix(path, type);
    if (probe >= 0) {
        ::close(probe);
        errno = EADDRINUSE;
        return false;
    }
    if (errno != ECONNREFUSED) {  // EAGAIN: alive and busy
        errno = EADDRINUSE;
        return false;
    }
    // ENOENT is no failure here: the name is free either way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    return tryBind();
}

bool socketFileIdOf(const std::string& path, SocketFileId& id) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

void unlinkIfStill(const std::string& path, const SocketFileId& id) {
    SocketFileId now;
    if (socketFileIdOf(path, now) && now.dev == id.dev && now.ino == id.ino)
        ::unlink(path.c_str());
}

}  // namespace velumo
