#pragma once
// The power-cut file system (support/programs/power_cut_fs.cpp) mounted
// for a test: it keeps only what was made durable, cuts at a chosen change,
// and then shows what a disk would have kept.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velumo::test {

class PowerCutFileSystem {
public:
    // Mounts at `at` (an empty folder) in a mount namespace of this process
    // and its children only. ok() false (why()) when that is not possible
    // here: no FUSE, no rights, not built.
    explicit PowerCutFileSystem(const std::string& at);
    ~PowerCutFileSystem();  // unmounts
    PowerCutFileSystem(const PowerCutFileSystem&) = delete;
    PowerCutFileSystem& operator=(const PowerCutFileSystem&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& why() const { return why_; }

    // Changes made since the mount or the last revert.
    std::uint64_t changes();
    // Cut when change `n` is about to be made (counted from the last revert).
    void armAt(std::uint64_t n);
    // Cut at the `k`-th change of kind `op` (create, write, truncate, utimens,
    // rename, fsync, fdatasync, fsyncdir, ...) whose path holds `pathPart`.
    void armAtOp(const std::string& op, const std::string& pathPart, int k);
    void cutNow();
    bool cut();
    // What is left after the cut becomes the live state (until then every
    // change fails with EIO); counting restarts.
    void revert();
    // The next file or folder made takes the inode number of the one removed
    // last.
    void reuseNextInode();
    // "N op path" of each change since the last revert.
    std::vector<std::string> log();

private:
    std::string command(const std::string& line);

    std::string at_;
    std::string why_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

}  // namespace velumo::test
