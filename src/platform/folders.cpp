/*
 * Finds the user's folders from environment variables, the password database and user-dirs.dirs,
 * and picks from them a save folder and a private runtime folder. homeFolder underlies most of it:
 * configHome falls back on it, and the user-dirs lookup reads its file below configHome and puts
 * the home folder in place of $HOME. Results are worked out anew on each call, so a changed
 * environment or file shows at once. Only runtimeFolder creates or changes anything on disk.
 */
#include "platform/folders.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace velumo {
namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string stripTrailingSlash(std::string p) {
    // Stops at one character, so that "/" stays the root instead of becoming empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// user-dirs.dirs lines look like: XDG_DESKTOP_DIR="$HOME/Desktop"
std::string fromUserDirs(const std::string& home, std::string_view key) {
    std::ifstream in(configHome() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        // Callers pass the key with its '=', so a longer name with the same beginning does not
        // match; a commented line fails at its '#'.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // With home "/home/u", "$HOME/Desktop" loses its first five characters and becomes
        // "/home/u/Desktop", while "$HOME/" ends up as the home folder itself.
        if (value.rfind("$HOME", 0) == 0)
            value = home + value.substr(5);
        // The first line with the key decides: an empty or relative value ends the search, and the
        // caller falls back.
        if (value.empty() || value.front() != '/')
            return {};
        return stripTrailingSlash(value);
    }
    return {};
}

bool ownedPrivateFolder(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this place fails the directory test below
    // even when it leads to a folder of ours.
    if (lstat(path.c_str(), &st) != 0) {
        // Another thread of this process may make it in between: that one is ours too.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        // Looked at again because EEXIST does not tell who made the entry or what it is.
        if (lstat(path.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    // A folder of ours that is open to others is narrowed: 0755 leaves 055 under the mask, so it
    // is set to 0700.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

}  // namespace

std::string modulePath() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the text's length comes from its result.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string homeFolder() {
    std::string home = envOrEmpty("HOME");
    if (!home.empty())
        return stripTrailingSlash(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return stripTrailingSlash(pw->pw_dir);
    return "/";
}

std::string configHome() {
    std::string v = envOrEmpty("XDG_CONFIG_HOME");
    if (!v.empty() && v.front() == '/')
        return stripTrailingSlash(v);
    return homeFolder() + "/.config";
}

std::string desktopFolder() {
    const std::string home = homeFolder();
    std::string d = fromUserDirs(home, "XDG_DESKTOP_DIR=");
    return d.empty() ? home + "/Desktop" : d;
}

std::string downloadFolder() {
    return fromUserDirs(homeFolder(), "XDG_DOWNLOAD_DIR=");
}

bool isHomeOrAbove(const std::string& folder) {
    namespace fs = std::filesystem;
    if (folder.empty())
        return false;
    // Compares whole components, not characters: "/home" is a prefix of "/home/user", but
    // "/home/us" is not.
    const auto within = [](const fs::path& home, const fs::path& f) {
        // `f` is `home` or an ancestor when it is a prefix of `home` by components.
        auto h = home.begin();
        for (auto it = f.begin(); it != f.end(); ++it, ++h) {
            if (it->empty())
                continue;  // the empty name after a trailing '/'
            if (h == home.end() || *h != *it)
                return false;
        }
        return true;
    };
    const fs::path home = fs::path(homeFolder()).lexically_normal();
    const fs::path f = fs::path(folder).lexically_normal();
    if (within(home, f))
        return true;
    // The spelled path may differ from the home folder and still lead there through a link, so
    // both are resolved and compared again. weakly_canonical accepts a tail that does not exist
    // yet; if either fails to resolve, the answer is false.
    std::error_code ec1, ec2;
    const fs::path realHome = fs::weakly_canonical(home, ec1);
    const fs::path realF = fs::weakly_canonical(f, ec2);
    return !ec1 && !ec2 && within(realHome, realF);
}

std::string defaultSaveFolder() {
    if (std::string d = desktopFolder(); !isHomeOrAbove(d))
        return d;
    if (std::string d = downloadFolder(); !d.empty() && !isHomeOrAbove(d))
        return d;
    return homeFolder() + "/Desktop";
}

std::string runtimeFolder() {
    // Every instance of the user must reach the same folder, so the places
    // are fixed; a place another user took (or kept for us through sudo -E)
    // is passed over, not used.
    std::vector<std::string> places;
    const std::string base = envOrEmpty("XDG_RUNTIME_DIR");
    if (!base.empty() && base.front() == '/')
        places.push_back(stripTrailingSlash(base) + "/velumo");
    places.push_back("/tmp/velumo-" + std::to_string(getuid()));
    if (const std::string home = homeFolder(); !home.empty()) {
        ::mkdir((home + "/.cache").c_str(), 0700);  // an existing one is fine
        places.push_back(home + "/.cache/velumo-run");
    }
    for (const std::string& folder : places)
        if (ownedPrivateFolder(folder))
            return folder;
    return {};
}

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

std::string userName() {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name)
        return pw->pw_name;
    return envOrEmpty("USER");
}

}  // namespace velumo
