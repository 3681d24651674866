/*
 * Tests whether a path can be sent by really opening it and closing it again, and turns name
 * warnings into printable lines. No state is kept between calls.
 */
#include "server/send_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/windows_names.h"

namespace velumo {

SendablePath checkSendable(const std::string& path) {
    SendablePath out;
    const auto failed = [&out](int error) {
        out.reason = FailureReason{ReasonOrigin::kThisMachine, error, {}};
        return out;
    };
    struct stat st {};
    // stat follows symbolic links, so a link is judged by its target, and a dangling one fails
    // here.
    if (::stat(path.c_str(), &st) != 0)
        return failed(errno);
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return failed(errno);
        ::close(fd);
        out.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(path.c_str());
        if (!d)
            return failed(errno);
        ::closedir(d);
        out.folder = true;
    } else {
        // No system call failed here, so the error number is 0 and notKind carries the
        // explanation.
        out.notKind = "not a regular file or folder";
        return failed(0);
    }
    out.sendable = true;
    return out;
}

std::vector<std::string> windowsNameWarningLines(const std::vector<std::string>& paths) {
    std::vector<std::string> lines;
    // Warnings keep the order of the paths.
    for (const std::string& path : paths)
        for (const NameWarning& w : windowsNameWarnings(path))
            lines.push_back(w.path + ": " + w.why);
    return lines;
}

}  // namespace velumo
