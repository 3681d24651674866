#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/beneath.h"
#include "platform/folders.h"

namespace velumo {
namespace {

// Names a trash may hold for one file: the name, then name.2, name.3, ...
constexpr int kMaxTrashNumber = 10000;

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The Path key's form: every byte but the unreserved ones and '/' as %XX.
std::string escapedPath(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool makeFolder(const std::string& path) {
    struct stat st;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// `path` and each missing folder above it (the home trash may be the first
// thing under a new $XDG_DATA_HOME).
bool makeFolderAndParents(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return makeFolder(path);
    const std::string up = parentOf(path);
    if (up != path && ::stat(up.c_str(), &st) != 0 && !makeFolderAndParents(up))
        return false;
    return makeFolder(path);
}

// The mount point of the file system that holds `folder`: the highest
// ancestor on the same device.
std::string topOf(const std::string& folder, dev_t device) {
    std::string top = folder;
    while (top != "/") {
        const std::string up = parentOf(top);
        struct stat st;
        if (::stat(up.c_str(), &st) != 0 || st.st_dev != device)
            break;
        top = up;
    }
    return top;
}

// The trash for files of `device` (the folder holding them is `folder`), its
// files/ and info/ made; with `relativeTo` the folder that the Path key is
// relative to (empty: absolute). Empty when there is none.
std::string trashFor(const std::string& folder, dev_t device, std::string& relativeTo) {
    relativeTo.clear();
    const std::string home = homeTrashFolder();
    // The home trash may not exist yet: its device is that of the nearest
    // folder on its way that does.
    std::string existing = home;
    struct stat st;
    while (::stat(existing.c_str(), &st) != 0 && existing != "/" && existing != ".")
        existing = parentOf(existing);
    if (st.st_dev == device) {
        if (makeFolderAndParents(home) && makeFolder(home + "/files") && makeFolder(home + "/info"))
            return home;
        return "";
    }
    const std::string top = topOf(folder, device);
    const std::string base = top == "/" ? "" : top;
    const std::string uid = std::to_string(::getuid());
    // An administrator's shared trash: a real folder with the sticky bit.
    const std::string shared = base + "/.Trash";
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_dev == device) {
        const std::string own = shared + "/" + uid;
        if (makeFolder(own) && makeFolder(own + "/files") && makeFolder(own + "/info")) {
            relativeTo = top;
            return own;
        }
    }
    const std::string own = base + "/.Trash-" + uid;
    if (makeFolder(own) && makeFolder(own + "/files") && makeFolder(own + "/info") &&
        ::lstat(own.c_str(), &st) == 0 && st.st_dev == device) {
        relativeTo = top;
        return own;
    }
    return "";
}

std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

bool syncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string homeTrashFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        return std::string(dataHome) + "/Trash";
    return homeFolder() + "/.local/share/Trash";
}

bool moveToTrash(int folderFd, const std::string& name, const std::string& fullPath) {
    struct stat st;
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string relativeTo;
    const std::string trash = trashFor(parentOf(fullPath), st.st_dev, relativeTo);
    if (trash.empty())
        return false;
    std::string shownPath = fullPath;
    if (!relativeTo.empty() && relativeTo != "/" && fullPath.compare(0, relativeTo.size() + 1, relativeTo + "/") == 0)
        shownPath = fullPath.substr(relativeTo.size() + 1);
    const std::string info = "[Trash Info]\nPath=" + escapedPath(shownPath) + "\nDeletionDate=" + deletionDate() + "\n";

    // The info file is made first and exclusively: it claims the name.
    for (int n = 1; n <= kMaxTrashNumber; ++n) {
        const std::string kept = n == 1 ? name : name + "." + std::to_string(n);
        const std::string infoPath = trash + "/info/" + kept + ".trashinfo";
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const bool written = writeAll(fd, info) && ::fsync(fd) == 0;
        ::close(fd);
        const std::string filesPath = trash + "/files/" + kept;
        struct stat taken;
        const bool free = ::lstat(filesPath.c_str(), &taken) != 0;
        if (written && free && syncFolder(trash + "/info") &&
            ::renameat2(folderFd, name.c_str(), AT_FDCWD, filesPath.c_str(), RENAME_NOREPLACE) == 0) {
            syncFolder(trash + "/files");
            return true;
        }
        const int e = written && !free ? EEXIST : errno;
        ::unlink(infoPath.c_str());
        if (written && e == EEXIST)
            continue;  // a file without its info holds the name
        errno = e;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace velumo
