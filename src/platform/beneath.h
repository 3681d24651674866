#pragma once
// Paths below a folder, resolved from the folder's descriptor without ever
// following a link and without leaving the folder: what a peer names can
// only land beneath the folder it was given, whatever links others placed
// there.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace velumo {

// A descriptor, closed with its owner.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_;
};

// The folder at `path`, opened to resolve paths below it (O_PATH). Links in
// `path` itself are followed: the folder is the user's choice.
OwnedFd openFolder(const std::string& path);

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS and O_NOFOLLOW |
// O_CLOEXEC added to `flags`; on kernels without openat2 (ENOSYS, before
// 5.6) openBeneathLevelByLevel. An empty `relative` opens `dirFd` itself.
// -1 with errno on failure: ELOOP for a link on the way or at the name,
// EXDEV for a path that would leave the folder.
int openBeneath(int dirFd, std::string_view relative, int flags, mode_t mode = 0);

// The same with openat only: one level at a time from `dirFd`, each level a
// folder opened with O_NOFOLLOW, O_NOFOLLOW on the last name. A `..` level
// or a leading '/' is refused (EXDEV) without a look at the disk.
int openBeneathLevelByLevel(int dirFd, std::string_view relative, int flags, mode_t mode = 0);

// False once openBeneath found that the kernel lacks openat2.
bool beneathUsesOpenat2();

// Creates each missing level of `relative` ('/'-separated) with mkdirat
// from the descriptor of the level above, and returns a descriptor (O_PATH)
// of the last level; invalid with errno on failure (ELOOP: a link in the
// way).
OwnedFd makeFoldersBeneath(int dirFd, std::string_view relative);

// True for the errors of a path that went through a link or out of its
// folder.
bool isLinkInTheWay(int error);

}  // namespace velumo
