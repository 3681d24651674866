// A file system for the tests that keeps only what was made durable, the
// way a disk keeps it through a power cut: the contents and times of a file
// are kept as of its last fsync (fdatasync: its bytes and length only), the
// names in a folder as of that folder's last fsync. Everything lives in
// memory; the mount point shows the live state.
//
//   velumo-powercut-fs MOUNTPOINT
//
// Commands on standard input, one answer line each on standard output:
//   count        "ok N": changes made so far (writes, truncations, time and
//                mode changes, creations, removals, renames, syncs)
//   arm N        cut when change N is about to be made
//   armop OP PART K
//                cut at the K-th change of kind OP (as the log names them)
//                whose path holds PART
//   cut          cut now
//   cut?         "ok 1" once a cut happened, "ok 0" before
//   revert       the cut's aftermath: every file and folder is put back to
//                what was durable (from now on that is the live state),
//                counting restarts
//   log          the changes so far, one "N op path" line each, then "ok"
//   reuse        the next file or folder made takes the number of the one
//                removed last, as ext4 often hands it out again
//   quit         unmounts and ends
// After a cut every further change fails with EIO until the revert (the
// disk is gone; the programs that used it live on and must not take what
// failed for stored); reads still see the live state.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ino = std::uint64_t;

struct Node {
    bool folder = false;
    std::uint32_t generation = 0;  // told apart from a removed node of the same number
    mode_t mode = 0;
    timespec atime{}, mtime{}, ctime{};
    std::string data;                    // a file's bytes
    std::map<std::string, Ino> entries;  // a folder's names
    // What a cut leaves.
    std::string keptData;
    timespec keptAtime{}, keptMtime{};
    mode_t keptMode = 0;
    std::map<std::string, Ino> keptEntries;
};

constexpr Ino kRoot = 1;

std::mutex gLock;
std::map<Ino, Node> gNodes;
Ino gNextIno = 2;
Ino gLastRemoved = 0;
bool gReuseNext = false;
std::uint32_t gNextGeneration = 1;
std::uint64_t gChanges = 0;
std::uint64_t gArmedAt = 0;  // 0: not armed
// armop: the kind, the part of the path and how many such changes are left.
std::string gArmedOp;
std::string gArmedPart;
int gArmedLeft = 0;
bool gCut = false;
std::vector<std::string> gLog;

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Every change passes here first: it counts, and after a cut it fails. False:
// fail with EIO. (Waiting instead would keep a killed caller alive: the
// kernel waits for the answer to a request already taken.)
bool change(std::unique_lock<std::mutex>&, const char* op, const std::string& path) {
    if (!gCut) {
        ++gChanges;
        if (gArmedLeft > 0 && gArmedOp == op && path.find(gArmedPart) != std::string::npos && --gArmedLeft == 0)
            gCut = true;
        if (gArmedAt != 0 && gChanges == gArmedAt)
            gCut = true;
        if (!gCut) {
            gLog.push_back(std::to_string(gChanges) + " " + op + " " + path);
            return true;
        }
    }
    return false;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string p;
    while (std::getline(in, p, '/'))
        if (!p.empty())
            parts.push_back(p);
    return parts;
}

// The inode at `path`, 0 when there is none (errno-like code in `error`).
Ino lookup(const std::string& path, int& error) {
    Ino at = kRoot;
    for (const std::string& part : split(path)) {
        Node& n = gNodes[at];
        if (!n.folder) {
            error = ENOTDIR;
            return 0;
        }
        auto it = n.entries.find(part);
        if (it == n.entries.end()) {
            error = ENOENT;
            return 0;
        }
        at = it->second;
    }
    return at;
}

// The folder holding `path` and the last name of it.
Ino parentOf(const std::string& path, std::string& name, int& error) {
    std::vector<std::string> parts = split(path);
    if (parts.empty()) {
        error = EBUSY;
        return 0;
    }
    name = parts.back();
    parts.pop_back();
    std::string up;
    for (const auto& p : parts)
        up += "/" + p;
    const Ino folder = lookup(up, error);
    if (folder && !gNodes[folder].folder) {
        error = ENOTDIR;
        return 0;
    }
    return folder;
}

void fill(const Node& n, Ino ino, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_mode = n.mode;
    st->st_nlink = n.folder ? 2 : 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = n.folder ? 4096 : static_cast<off_t>(n.data.size());
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_blksize = 4096;
    st->st_atim = n.atime;
    st->st_mtim = n.mtime;
    st->st_ctim = n.ctime;
}

Ino inoOf(const char* path, fuse_file_info* fi, int& error) {
    if (fi && fi->fh)
        return fi->fh;
    return lookup(path, error);
}

// A change of the node at `path` (or of the open file `fi`): counted, then
// made by `f` under the lock; its result, or the error.
template <class F>
int changeNode(const char* path, fuse_file_info* fi, const char* op, F f) {
    std::unique_lock l(gLock);
    int error = 0;
    const Ino ino = inoOf(path, fi, error);
    if (!ino)
        return -error;
    if (!change(l, op, path))
        return -EIO;
    return f(gNodes[ino]);
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    std::lock_guard l(gLock);
    int error = 0;
    const Ino ino = inoOf(path, fi, error);
    if (!ino)
        return -error;
    fill(gNodes[ino], ino, st);
    return 0;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    std::lock_guard l(gLock);
    int error = 0;
    const Ino ino = lookup(path, error);
    if (!ino)
        return -error;
    if (!gNodes[ino].folder)
        return -ENOTDIR;
    filler(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    filler(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const auto& [name, child] : gNodes[ino].entries)
        filler(buf, name.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int makeNode(const char* path, mode_t mode, bool folder, Ino* made) {
    std::unique_lock l(gLock);
    std::string name;
    int error = 0;
    const Ino up = parentOf(path, name, error);
    if (!up)
        return -error;
    if (gNodes[up].entries.count(name))
        return -EEXIST;
    if (!change(l, folder ? "mkdir" : "create", path))
        return -EIO;
    const bool reuse = gReuseNext && gLastRemoved != 0;
    const Ino ino = reuse ? gLastRemoved : gNextIno++;
    gReuseNext = false;
    if (reuse)
        gNodes[ino] = Node{};
    Node& n = gNodes[ino];
    n.folder = folder;
    n.generation = gNextGeneration++;
    n.mode = (folder ? S_IFDIR : S_IFREG) | (mode & 07777);
    n.atime = n.mtime = n.ctime = now();
    n.keptMode = n.mode;
    n.keptAtime = n.keptMtime = n.atime;
    gNodes[up].entries[name] = ino;
    gNodes[up].mtime = gNodes[up].ctime = now();
    if (made)
        *made = ino;
    return 0;
}

int opMkdir(const char* path, mode_t mode) { return makeNode(path, mode, true, nullptr); }

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    Ino ino = 0;
    const int r = makeNode(path, mode, false, &ino);
    if (r == 0)
        fi->fh = ino;
    return r;
}

int opOpen(const char* path, fuse_file_info* fi) {
    std::unique_lock l(gLock);
    int error = 0;
    const Ino ino = lookup(path, error);
    if (!ino)
        return -error;
    if (gNodes[ino].folder)
        return -EISDIR;
    if (fi->flags & O_TRUNC) {
        if (!change(l, "truncate", path))
            return -EIO;
        gNodes[ino].data.clear();
        gNodes[ino].mtime = gNodes[ino].ctime = now();
    }
    fi->fh = ino;
    return 0;
}

int opRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    std::lock_guard l(gLock);
    int error = 0;
    const Ino ino = inoOf(path, fi, error);
    if (!ino)
        return -error;
    const std::string& d = gNodes[ino].data;
    if (static_cast<std::size_t>(off) >= d.size())
        return 0;
    const std::size_t n = std::min(size, d.size() - static_cast<std::size_t>(off));
    memcpy(buf, d.data() + off, n);
    return static_cast<int>(n);
}

int opWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    return changeNode(path, fi, "write", [&](Node& n) {
        if (n.data.size() < static_cast<std::size_t>(off) + size)
            n.data.resize(static_cast<std::size_t>(off) + size);
        memcpy(n.data.data() + off, buf, size);
        n.mtime = n.ctime = now();
        return static_cast<int>(size);
    });
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    return changeNode(path, fi, "truncate", [&](Node& n) {
        n.data.resize(static_cast<std::size_t>(size));
        n.mtime = n.ctime = now();
        return 0;
    });
}

int opUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    return changeNode(path, fi, "utimens", [&](Node& n) {
        auto set = [](timespec& to, const timespec& from) {
            if (from.tv_nsec == UTIME_NOW)
                to = now();
            else if (from.tv_nsec != UTIME_OMIT)
                to = from;
        };
        set(n.atime, tv[0]);
        set(n.mtime, tv[1]);
        n.ctime = now();
        return 0;
    });
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return changeNode(path, fi, "chmod", [&](Node& n) {
        n.mode = (n.mode & S_IFMT) | (mode & 07777);
        return 0;
    });
}

int opChown(const char*, uid_t, gid_t, fuse_file_info*) { return 0; }

int removeName(const char* path, bool folder) {
    std::unique_lock l(gLock);
    std::string name;
    int error = 0;
    const Ino up = parentOf(path, name, error);
    if (!up)
        return -error;
    auto it = gNodes[up].entries.find(name);
    if (it == gNodes[up].entries.end())
        return -ENOENT;
    const Node& n = gNodes[it->second];
    if (folder != n.folder)
        return folder ? -ENOTDIR : -EISDIR;
    if (folder && !n.entries.empty())
        return -ENOTEMPTY;
    if (!change(l, folder ? "rmdir" : "unlink", path))
        return -EIO;
    gLastRemoved = it->second;
    gNodes[up].entries.erase(name);
    gNodes[up].mtime = gNodes[up].ctime = now();
    return 0;
}

// The inode's generation, as ext4 gives it (FS_IOC_GETVERSION).
int opIoctl(const char* path, unsigned int cmd, void*, fuse_file_info* fi, unsigned int, void* data) {
    if (cmd != FS_IOC_GETVERSION)
        return -ENOTTY;
    std::lock_guard l(gLock);
    int error = 0;
    const Ino ino = inoOf(path, fi, error);
    if (!ino)
        return -error;
    const long generation = gNodes[ino].generation;
    memcpy(data, &generation, sizeof generation);
    return 0;
}

int opUnlink(const char* path) { return removeName(path, false); }
int opRmdir(const char* path) { return removeName(path, true); }

int opRename(const char* from, const char* to, unsigned int flags) {
    std::unique_lock l(gLock);
    std::string fromName, toName;
    int error = 0;
    const Ino fromUp = parentOf(from, fromName, error);
    if (!fromUp)
        return -error;
    const Ino toUp = parentOf(to, toName, error);
    if (!toUp)
        return -error;
    auto& fromEntries = gNodes[fromUp].entries;
    auto& toEntries = gNodes[toUp].entries;
    auto source = fromEntries.find(fromName);
    if (source == fromEntries.end())
        return -ENOENT;
    const bool taken = toEntries.count(toName) != 0;
    if ((flags & RENAME_NOREPLACE) && taken)
        return -EEXIST;
    if ((flags & RENAME_EXCHANGE) && !taken)
        return -ENOENT;
    if (taken && !(flags & RENAME_EXCHANGE)) {
        const Node& target = gNodes[toEntries[toName]];
        if (target.folder && !target.entries.empty())
            return -ENOTEMPTY;
    }
    if (!change(l, "rename", std::string(from) + " " + to))
        return -EIO;
    const Ino moved = source->second;
    if (flags & RENAME_EXCHANGE) {
        const Ino other = toEntries[toName];
        toEntries[toName] = moved;
        fromEntries[fromName] = other;
    } else {
        fromEntries.erase(fromName);
        toEntries[toName] = moved;
    }
    gNodes[fromUp].mtime = gNodes[toUp].mtime = now();
    return 0;
}

int opFsync(const char* path, int datasync, fuse_file_info* fi) {
    return changeNode(path, fi, datasync ? "fdatasync" : "fsync", [&](Node& n) {
        n.keptData = n.data;
        if (!datasync) {
            n.keptAtime = n.atime;
            n.keptMtime = n.mtime;
            n.keptMode = n.mode;
        }
        return 0;
    });
}

int opFsyncdir(const char* path, int, fuse_file_info*) {
    return changeNode(path, nullptr, "fsyncdir", [&](Node& n) {
        n.keptEntries = n.entries;
        n.keptMtime = n.mtime;
        n.keptMode = n.mode;
        return 0;
    });
}

int opStatfs(const char*, struct statvfs* st) {
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 1u << 20;  // 4 GiB
    st->f_bfree = st->f_bavail = 1u << 20;
    st->f_files = st->f_ffree = 1u << 20;
    st->f_namemax = 255;
    return 0;
}

int opAccess(const char* path, int) {
    std::lock_guard l(gLock);
    int error = 0;
    return lookup(path, error) ? 0 : -error;
}

void* opInit(fuse_conn_info*, fuse_config* cfg) {
    // No cache of names, attributes or data: after a revert the kernel
    // must see what is left, not what it saw.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->hard_remove = 1;  // no .fuse_hidden files for removed open files
    cfg->use_ino = 1;
    return nullptr;
}

void revert() {
    for (auto& [ino, n] : gNodes) {
        n.data = n.keptData;
        n.atime = n.keptAtime;
        n.mtime = n.keptMtime;
        n.mode = n.keptMode;
        n.entries = n.keptEntries;
    }
    // What no name leads to any more is gone.
    std::map<Ino, bool> reachable;
    std::vector<Ino> todo{kRoot};
    while (!todo.empty()) {
        const Ino at = todo.back();
        todo.pop_back();
        if (reachable[at])
            continue;
        reachable[at] = true;
        for (const auto& [name, child] : gNodes[at].entries)
            todo.push_back(child);
    }
    for (auto it = gNodes.begin(); it != gNodes.end();)
        it = reachable.count(it->first) ? std::next(it) : gNodes.erase(it);
    gCut = false;
    gArmedAt = 0;
    gArmedLeft = 0;
    gChanges = 0;
    gLog.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: velumo-powercut-fs MOUNTPOINT\n";
        return 2;
    }
    Node& root = gNodes[kRoot];
    root.folder = true;
    root.mode = root.keptMode = S_IFDIR | 0755;
    root.atime = root.mtime = root.ctime = root.keptAtime = root.keptMtime = now();

    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.create = opCreate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.truncate = opTruncate;
    ops.utimens = opUtimens;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.fsync = opFsync;
    ops.fsyncdir = opFsyncdir;
    ops.statfs = opStatfs;
    ops.ioctl = opIoctl;
    ops.access = opAccess;
    ops.init = opInit;

    char* fuseArgv[] = {argv[0], const_cast<char*>("-o"), const_cast<char*>("fsname=powercut,subtype=powercut"),
                        nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f || fuse_mount(f, argv[1]) != 0) {
        std::cerr << "velumo-powercut-fs: cannot mount at " << argv[1] << "\n";
        return 1;
    }
    std::thread loop([f] {
        fuse_loop_config config{};
        config.max_idle_threads = 64;
        fuse_loop_mt(f, &config);
    });
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::unique_lock l(gLock);
        if (command == "count") {
            std::cout << "ok " << gChanges << std::endl;
        } else if (command == "arm") {
            in >> gArmedAt;
            std::cout << "ok" << std::endl;
        } else if (command == "armop") {
            in >> gArmedOp >> gArmedPart >> gArmedLeft;
            std::cout << "ok" << std::endl;
        } else if (command == "cut") {
            gCut = true;
            std::cout << "ok" << std::endl;
        } else if (command == "cut?") {
            std::cout << "ok " << (gCut ? 1 : 0) << std::endl;
        } else if (command == "revert") {
            revert();
            std::cout << "ok" << std::endl;
        } else if (command == "log") {
            for (const std::string& entry : gLog)
                std::cout << entry << "\n";
            std::cout << "ok" << std::endl;
        } else if (command == "reuse") {
            gReuseNext = true;
            std::cout << "ok" << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    {
        std::lock_guard l(gLock);
        revert();  // nothing may wait any more
    }
    // The kernel's end of the mount first: the loop's reads then fail and it
    // ends; only then is the device closed under it.
    fuse_exit(f);
    ::umount2(argv[1], MNT_DETACH);
    loop.join();
    fuse_unmount(f);
    fuse_destroy(f);
    return 0;
}
