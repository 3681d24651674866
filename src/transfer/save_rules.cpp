/*
 * Decides where a received file or folder goes and under which name. The names sent by the peer
 * are first checked and cleaned, then joined to the save folder, a date level and a sender level;
 * the result carries either a path with its root or the text of a refusal. createFolders then
 * makes the levels, and finalName, which needs the opened folder, looks for a free name in it.
 * moveWithoutReplacing does the move and fails if the name was taken in the meantime. Apart from
 * the file system no state is shared.
 */
#include "transfer/save_rules.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "hosts/host_table.h"
#include "platform/beneath.h"
#include "platform/trash.h"

namespace velumo {
namespace {

// Wire paths use backslashes, but '/' separates levels on this system, so both must count.
bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

CheckedPath refused(std::string_view what) {
    return {{}, std::string(kUnsafePathRefusal) + std::string(what)};
}

// An empty folder stays empty; adding the slash would turn it into the file system's root.
std::string withSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// Runs of '/' become one.
std::string collapseSlashes(std::string_view path) {
    // Prefix checks below compare paths byte by byte, so "/in//a/" and "/in/a/" have to become the
    // same text first. Only slashes are folded; "." and ".." stay.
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

// Month and day have two digits so that folders sort by date: month 4, day 9 ends in "-04-09".
// Types other than 1, 2 and 3 give an empty text, and senderFolder then adds no date level.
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
    // The last dot counts: "a.tar.gz" gives "a.tar" and "gz". "name." has an extension that is
    // present but empty, which lets composeName put the dot back; "name" has none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos)
        return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// At most `limit` bytes of `text`, never part of a UTF-8 character.
std::string utf8Cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t cut = limit;
    // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx). In "a€" (1
    // + 3 bytes) a limit of 3 goes back to 1 and keeps "a". The index is valid because the text is
    // longer than the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}

// An extension longer than this is no extension worth keeping whole.
constexpr std::size_t kLongestKeptExtension = 64;

// stem + tail + "." + extension, with the stem shortened so that the whole
// fits one name of the file system.
std::string composeName(const std::string& stem, const std::string& tail, const std::optional<std::string>& extension) {
    // Tail and extension are never cut. With NAME_MAX 255, tail ".1" and extension "txt" take 2 +
    // 4 = 6 bytes and leave 249 for the stem. The comparison keeps the unsigned subtraction from
    // wrapping.
    const std::size_t fixed = tail.size() + (extension ? extension->size() + 1 : 0);
    const std::string kept = utf8Cut(stem, fixed < NAME_MAX ? NAME_MAX - fixed : 0);
    return extension ? kept + tail + "." + *extension : kept + tail;
}

std::pair<std::string, std::optional<std::string>> splitForShortening(const std::string& name) {
    auto split = splitExtension(name);
    // With such a name the whole text is the stem, so cuts and numbers apply at its very end.
    if (split.second && split.second->size() > kLongestKeptExtension)
        return {name, std::nullopt};
    return split;
}

}  // namespace

std::string fitName(const std::string& name) {
    if (name.size() <= NAME_MAX)
        return name;
    const auto [stem, extension] = splitForShortening(name);
    return composeName(stem, {}, extension);
}

LocalDate localDate(std::time_t when) {
    // The tm is a local one, so threads do not share a result. Its year counts from 1900 and its
    // month from 0.
    std::tm tm{};
    localtime_r(&when, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CheckedPath receivedFileName(std::string_view wirePath) {
    // The peer sends a full path, so a name without a folder before it is refused: "C:\a\b.txt"
    // gives "b.txt", while "b.txt", "/b.txt" and "C:\a\" give a refusal.
    const auto sep = wirePath.find_last_of("\\/");
    const std::string_view name =
        (sep == std::string_view::npos || sep == 0) ? std::string_view{} : wirePath.substr(sep + 1);
    if (name.empty() || name == "." || name == "..")
        return refused(wirePath);
    return {fitName(std::string(name)), {}};
}

CheckedPath cleanWireFolder(std::string_view folder) {
    if (!folder.empty() && isSeparator(folder.front()))
        return refused(folder);
    std::string out;
    std::size_t begin = 0;
    // Empty parts and "." are dropped, and each part is fitted to the name limit by itself:
    // "a\.\b\" becomes "a/b". An empty folder runs the loop once and gives an empty path.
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
            out += fitName(std::string(part));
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

bool hiddenAtTop(std::string_view belowRoot) {
    // Only the first level counts: ".x/a" is hidden, "a/.x" is not.
    while (!belowRoot.empty() && belowRoot.front() == '/')
        belowRoot.remove_prefix(1);
    return !belowRoot.empty() && belowRoot.front() == '.';
}

namespace {

// The sender's folder plus a received folder, beneath the save folder.
CheckedPath belowSenderFolder(const SaveSettings& settings, const LocalDate& date,
                              std::string_view wireFolder, std::string_view hostName) {
    CheckedPath received = cleanWireFolder(wireFolder);
    if (!received.ok())
        return received;
    const std::string root = collapseSlashes(withSlash(settings.saveFolder));
    std::string folder = collapseSlashes(senderFolder(settings, date, hostName));
    if (!received.path.empty())
        folder += received.path + '/';
    // Both texts end in a slash, so "/in/" is not taken for the start of "/inbox/". The hidden
    // check sees the first level below the save folder, which is the received one only when no
    // date or sender level comes before it.
    if (folder.compare(0, root.size(), root) != 0 || hiddenAtTop(std::string_view(folder).substr(root.size())))
        return refused(wireFolder);
    return {folder, {}, root};
}

}  // namespace

CheckedPath targetFolder(const SaveSettings& settings, const LocalDate& date,
                         bool storeAsTemporary, std::string_view relativeFolder,
                         std::string_view hostName) {
    // Staged files get no date, sender or relative folder; the staging folder is its own root.
    if (storeAsTemporary) {
        const std::string staging = collapseSlashes(withSlash(settings.dataFolder) + "temp/");
        return {staging, {}, staging};
    }
    return belowSenderFolder(settings, date, relativeFolder, hostName);
}

CheckedPath folderTarget(const SaveSettings& settings, const LocalDate& date,
                         std::string_view folderName, std::string_view hostName) {
    return belowSenderFolder(settings, date, folderName, hostName);
}

bool createFolders(const std::string& folder) {
    if (folder.empty())
        return false;
    auto level = [](const std::string& path) {
        if (::mkdir(path.c_str(), 0777) == 0)
            return true;
        struct stat st;
        // A level that another transfer made a moment earlier is as good as one made here. stat
        // follows links, so a link to a folder passes too.
        return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // Usually all there already: one look instead of one per level.
    struct stat existing;
    if (::stat(folder.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return true;
    // Starts at 1 to skip the leading slash. For "/in/a/b" the loop makes "/in" and "/in/a"; the
    // last level has no slash after it and is made by the return line.
    for (std::size_t i = 1; i < folder.size(); ++i)
        if (folder[i] == '/' && folder[i - 1] != '/' && !level(folder.substr(0, i)))
            return false;
    return folder.back() == '/' || level(folder);
}

bool createFolders(const std::string& saveOrStaging, const std::string& folder) {
    const std::string root = collapseSlashes(withSlash(saveOrStaging));
    // `folder` must have its slashes folded already, as targetFolder returns it, or the prefix
    // will not match.
    if (root.empty() || folder.compare(0, root.size(), root) != 0)
        return false;
    const std::string_view below = std::string_view(folder).substr(root.size());
    if (hiddenAtTop(below) || !createFolders(root))
        return false;
    const OwnedFd top = openFolder(root);
    return top.valid() && makeFoldersBeneath(top.get(), below).valid();
}

CheckedPath finalName(const SaveSettings& settings, int folderFd, const std::string& targetFolder,
                      const std::string& fileName, bool overwrite, std::string_view hostName,
                      bool* replaced) {
    const std::string folder = withSlash(targetFolder);
    // A dangling link cannot be opened and would otherwise pass for a free name.
    auto isLink = [&](const std::string& name) {
        struct stat st;
        return ::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    };
    // Nothing of the user's is destroyed: what the folder replaces can be
    // put back from the trash. A file the trash cannot take is numbered
    // around.
    bool trashed = false;
    struct stat existing;
    if (overwrite && ::fstatat(folderFd, fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode))
        trashed = moveToTrash(folderFd, fileName, folder + fileName);
    const auto split = splitForShortening(fileName);
    const auto& extension = split.second;  // a plain name: lambdas may capture it
    const std::string& stem = split.first;
    std::string sender;
    if (!overwrite && settings.recvFileRename == 1)
        sender = "-(" + asNamePart(hostName) + ")";
    // The sender's name and the number may not push the name over the
    // file system's limit: the stem gives way.
    std::string name = composeName(stem, sender, extension);
    // The first round tries the plain name, later ones ".1", ".2" and so on: "a.txt", "a.1.txt",
    // "a.2.txt". Each is built anew from the stem, so numbers do not pile up. kMaxNameNumber is
    // the last number tried. `replaced` is written only on success.
    for (int n = 1;; ++n) {
        if (isLink(name))
            return {{}, std::string(kLinkRefusal) + folder + name};
        if (!canOpenForReading(folderFd, name)) {
            if (replaced)
                *replaced = trashed && n == 1;
            return {folder + name, {}};
        }
        if (n > kMaxNameNumber)
            return {{}, std::string(kUnsafePathRefusal) + folder + fileName};
        name = composeName(stem, sender + "." + std::to_string(n), extension);
    }
}

bool canOpenForReading(int folderFd, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    const int fd = openBeneath(folderFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool moveWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
    if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without the flag: a hard link cannot replace either.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
    // The new name is made before the old one goes, so the file has a name throughout.
    if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) != 0)
        return false;
    ::unlinkat(fromFolder, from.c_str(), 0);
    return true;
}

}  // namespace velumo
