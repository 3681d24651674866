#include "transfer/save_rules.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "hosts/host_table.h"

namespace velumo {
namespace {

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

CheckedPath refused(std::string_view what) {
    return {{}, std::string(kUnsafePathRefusal) + std::string(what)};
}

std::string withSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Runs of '/' become one.
std::string collapseSlashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    return out;
}

// A host name becomes part of a folder or file name: it may not add levels.
std::string asNamePart(std::string_view hostName) {
    std::string out(hostName);
    for (char& c : out)
        if (isSeparator(c))
            c = '_';
    return out;
}

std::string datePart(int dirTimeType, const LocalDate& d) {
    char buf[32];
    if (dirTimeType == 1)
        std::snprintf(buf, sizeof buf, "%d-%02d-%02d", d.year, d.month, d.day);
    else if (dirTimeType == 2 || dirTimeType == 3)
        std::snprintf(buf, sizeof buf, "%d-%02d", d.year, d.month);
    else
        return {};
    return buf;
}

// The target folder without the relative part, from the save folder.
std::string senderFolder(const SaveSettings& settings, const LocalDate& date,
                         std::string_view hostName) {
    std::string folder = withSlash(settings.saveFolder);
    if (std::string d = datePart(settings.dirTimeType, date); !d.empty())
        folder += d + '/';
    if (!hostName.empty() && settings.autoRecv != 2)
        folder += "Tarnbox from " + asNamePart(hostName) + '/';
    return folder;
}

// "name.ext" -> ("name", "ext"); without a '.' the extension is none.
std::pair<std::string, std::optional<std::string>> splitExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

LocalDate localDate(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CheckedPath receivedFileName(std::string_view wirePath) {
    const auto sep = wirePath.find_last_of("\\/");
    const std::string_view name =
        (sep == std::string_view::npos || sep == 0) ? std::string_view{} : wirePath.substr(sep + 1);
    if (name.empty() || name == "." || name == "..")
        return refused(wirePath);
    return {std::string(name), {}};
}

CheckedPath cleanWireFolder(std::string_view folder) {
    if (!folder.empty() && isSeparator(folder.front()))
        return refused(folder);
    std::string out;
    std::size_t begin = 0;
    while (begin <= folder.size()) {
        std::size_t end = begin;
        while (end < folder.size() && !isSeparator(folder[end]))
            ++end;
        const std::string_view part = folder.substr(begin, end - begin);
        if (part == "..")
            return refused(folder);
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        begin = end + 1;
    }
    return {out, {}};
}

std::string hostNameOf(const HostTable& hosts, std::string_view address) {
    if (auto item = hosts.copyByAddress(address))
        return item->cHostName;
    return {};
}

CheckedPath targetFolder(const SaveSettings& settings, const LocalDate& date,
                         bool storeAsTemporary, std::string_view relativeFolder,
                         std::string_view hostName) {
    if (storeAsTemporary)
        return {collapseSlashes(withSlash(settings.dataFolder) + "temp/"), {}};
    CheckedPath relative = cleanWireFolder(relativeFolder);
    if (!relative.ok())
        return relative;
    std::string folder = senderFolder(settings, date, hostName);
    if (!relative.path.empty())
        folder += relative.path + '/';
    return {collapseSlashes(folder), {}};
}

CheckedPath folderTarget(const SaveSettings& settings, const LocalDate& date,
                         std::string_view folderName, std::string_view hostName) {
    CheckedPath name = cleanWireFolder(folderName);
    if (!name.ok())
        return name;
    std::string folder = senderFolder(settings, date, hostName);
    if (!name.path.empty())
        folder += name.path + '/';
    return {collapseSlashes(folder), {}};
}

bool createFolders(const std::string& folder) {
    if (folder.empty())
        return false;
    auto level = [](const std::string& path) {
        if (::mkdir(path.c_str(), 0777) == 0)
            return true;
        struct stat st;
        return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // Usually all there already: one look instead of one per level.
    struct stat existing;
    if (::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return true;
    for (std::size_t i = 1; i < folder.size(); ++i)
        if (folder[i] == '/' && folder[i - 1] != '/' && !level(folder.substr(0, i)))
            return false;
    return folder.back() == '/' || level(folder);
}

std::string finalName(const SaveSettings& settings, const std::string& targetFolder,
                      const std::string& fileName, bool overwrite, std::string_view hostName) {
    const std::string folder = withSlash(targetFolder);
    if (overwrite)
        ::unlink((folder + fileName).c_str());  // a failure leaves it to the numbering
    const auto split = splitExtension(fileName);
    const auto& extension = split.second;  // a plain name: lambdas may capture it
    std::string base = folder + split.first;
    if (!overwrite && settings.recvFileRename == 1)
        base += "-(" + asNamePart(hostName) + ")";
    auto named = [&](const std::string& middle) {
        return extension ? middle + "." + *extension : middle;
    };
    std::string path = named(base);
    for (int n = 1; canOpenForReading(path); ++n) {
        if (n > kMaxNameNumber)
            return {};
        path = named(base + "." + std::to_string(n));
    }
    return path;
}

bool canOpenForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the flag: a hard link cannot replace either.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace velumo
