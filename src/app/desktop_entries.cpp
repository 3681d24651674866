/*
 * Writes, checks and deletes the small launcher files through which file managers and desktop
 * sessions start the program. A constant table with one row per file manager format drives the
 * menu side: its rows become paths, then texts, and the test reads the files back and looks for
 * the caption and command in them. Loops over the table pair rows with paths by position, so they
 * must skip the same rows. The autostart side handles one key file per value name. Tests in the
 * user's scope fall back to the all-users folders when the user has no file of that name.
 */
#include "app/desktop_entries.h"

#include "app/desktop_entry.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace velumo {
namespace {

// Shared by the menu entries and the autostart file, for writing as well as for reading back.
constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kNemoGroup = "Nemo Action";

// Selects the text in entryText and the group in groupOf; a new value needs a look at both, and at
// entryNames.
enum class Format {
    Script,
    Nemo,
    Dolphin,
    SendTo,
    Application
};

// One row per file to install. Row order is the order in which menuFiles lists paths and writeMenu
// writes them.
struct Kind {
    Format format;
    bool inConfig;  // below configHome, else below dataHome
    // Relative to the base folder that inConfig selects, without slashes at either end; menuFiles
    // adds them.
    const char* folder;
    const char* suffix;  // nullptr: the file is named after the caption (the scripts' menu label)
    bool executable;
    bool userOnly;  // no folder for all users exists
};

// Nautilus and Caja scripts must be executable to be listed; Dolphin only
// runs service menus that are executable (or owned by root).
constexpr Kind kKinds[] = {
    {Format::Script, false, "nautilus/scripts", nullptr, true, true},
    {Format::Script, true, "caja/scripts", nullptr, true, true},
    {Format::Nemo, false, "nemo/actions", ".nemo_action", false, false},
    {Format::Dolphin, false, "kio/servicemenus", ".desktop", true, false},
    {Format::SendTo, false, "Thunar/sendto", ".desktop", false, false},
    {Format::Application, false, "applications", ".desktop", false, false},
};

// A relative or empty value counts as unset, since the path would otherwise depend on the current
// folder. "data" gives the fallback, "/data" is taken.
std::string envFolder(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (v && v[0] == '/')
        return v;
    return fallback;
}

// A name usable as one path component.
std::string fileNameFrom(const std::string& text, const std::string& fallback) {
    // Works on bytes: "a/b" becomes "a_b" and control characters vanish, while bytes from 0x80 up
    // stay, so UTF-8 names survive. The cast matters where char is signed, because those bytes
    // would compare below 0x20.
    std::string name;
    for (char c : text) {
        if (c == '/')
            name += '_';
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            name += c;
    }
    // A leading dot would hide the file, and "." or ".." would name a folder. The fallback passes
    // through the same rules, and its own empty fallback ends the recursion after one step.
    if (name.empty() || name.front() == '.')
        return fallback.empty() ? std::string("velumo") : fileNameFrom(fallback, "");
    return name;
}

// Dolphin's action id (letters, digits and '-'); users hide actions by this
// id, so it names us.
std::string dolphinAction(const std::string& keyName) {
    // Replaces byte by byte, so "my app" gives "send-my-app" and a two-byte UTF-8 letter gives two
    // dashes. entryText and groupOf both call this, which keeps the written group findable.
    std::string id = "send-";
    for (char c : keyName) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        id += plain ? c : '-';
    }
    return id;
}

// Nothing is special to the shell inside single quotes except the quote itself, which has to close
// the string, add an escaped quote and reopen it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Used for writing the script and for recognising it in entryNames. Changing this line makes
// scripts already installed test as missing, so the next install rewrites them.
std::string scriptExecLine(const std::string& command) {
    return "exec " + shellQuote(command) + " \"$@\"";
}

// The file managers give the selection one path per line in a variable and
// as arguments relative to the folder shown; the program wants absolute
// paths, one per argument.
std::string scriptText(const std::string& command) {
    // The here-document keeps the while loop in the main shell; in a pipe, many shells would lose
    // the arguments that "set --" collects. Lines not starting with "/" are dropped there. In the
    // else branch the for list is expanded once at the start, so each pass can shift the old
    // argument off the front and append its absolute form at the end, leaving the order unchanged.
    return "#!/bin/sh\n"
           "# Sends the selected files and folders with the program named below.\n"
           "list=${NAUTILUS_SCRIPT_SELECTED_FILE_PATHS:-$CAJA_SCRIPT_SELECTED_FILE_PATHS}\n"
           "if [ -n \"$list\" ]; then\n"
           "    set --\n"
           "    while IFS= read -r p; do\n"
           "        case $p in /*) set -- \"$@\" \"$p\" ;; esac\n"
           "    done <<EOF\n"
           "$list\n"
           "EOF\n"
           "else\n"
           "    for p in \"$@\"; do\n"
           "        shift\n"
           "        case $p in\n"
           "            /*) set -- \"$@\" \"$p\" ;;\n"
           "            *) set -- \"$@\" \"$PWD/$p\" ;;\n"
           "        esac\n"
           "    done\n"
           "fi\n" +
           scriptExecLine(command) + "\n";
}

// Returns nothing when the command cannot be expressed in the format; writeMenu then stops without
// touching that file.
std::optional<std::string> entryText(Format format, const std::string& command, const std::string& caption,
                                     const std::string& keyName) {
    if (format == Format::Script) {
        // A newline in the path would end the exec line early.
        if (command.find_first_of("\n\r") != std::string::npos)
            return std::nullopt;
        return scriptText(command);
    }
    // "%F" is the field code for a list of files: the file manager replaces it with the chosen
    // paths as separate arguments.
    const std::optional<std::string> exec = execValue({command}, "%F");
    if (!exec)
        return std::nullopt;
    // Escaping keeps a newline in the caption from starting a new line, and with it a new key, in
    // the file.
    const std::string name = escapeValue(caption);
    std::ostringstream out;
    switch (format) {
    case Format::Nemo:
        out << "[" << kNemoGroup << "]\n"
            << "Name=" << name << "\n"
            << "Comment=" << name << "\n"
            << "Exec=" << *exec << "\n"
            << "Selection=notnone\n"
            << "Extensions=any;\n";
        break;
    case Format::Dolphin: {
        // The same id has to appear in Actions= and in the group header below, as that is how the
        // menu finds the action's Name and Exec.
        const std::string action = dolphinAction(keyName);
        out << "[" << kEntryGroup << "]\n"
            << "Type=Service\n"
            << "Name=" << name << "\n"
            << "MimeType=all/all;\n"
            << "Actions=" << action << ";\n"
            << "X-KDE-Priority=TopLevel\n\n"
            << "[Desktop Action " << action << "]\n"
            << "Name=" << name << "\n"
            << "Exec=" << *exec << "\n";
        break;
    }
    case Format::SendTo:
        out << "[" << kEntryGroup << "]\n"
            << "Type=Application\n"
            << "Version=1.0\n"
            << "Name=" << name << "\n"
            << "Exec=" << *exec << "\n"
            << "Terminal=false\n";
        break;
    case Format::Application:
        out << "[" << kEntryGroup << "]\n"
            << "Type=Application\n"
            << "Version=1.0\n"
            << "Name=" << name << "\n"
            << "Exec=" << *exec << "\n"
            // No MimeType: claiming folders or any file can make us their
            // default opener; the send-with entries above do that job.
            << "Icon=velumo\n"
            << "Categories=Network;FileTransfer;\n"
            << "Terminal=false\n";
        break;
    // Already answered by the early return above; listed so that the switch names every format.
    case Format::Script:
        break;
    }
    return out.str();
}

// Has to agree with the group under which entryText writes Exec. For Dolphin that is the action's
// group, because the main group there has no Exec.
std::string groupOf(Format format, const std::string& keyName) {
    switch (format) {
    case Format::Nemo: return kNemoGroup;
    case Format::Dolphin: return "Desktop Action " + dolphinAction(keyName);
    default: return kEntryGroup;
    }
}

// Compares the first argument only, so the trailing "%F" does not matter. front() relies on
// parseExecValue giving nothing for an empty value.
bool startsCommand(const KeyFile& file, const std::string& group, const std::string& command) {
    const std::optional<std::string> exec = file.raw(group, "Exec");
    if (!exec)
        return false;
    const std::optional<std::vector<std::string>> args = parseExecValue(*exec);
    return args && args->front() == command;
}

// Tells whether a file's text is the entry for this command and caption.
bool entryNames(Format format, const std::string& text, const std::string& command, const std::string& caption,
                const std::string& keyName) {
    // A script holds no caption: its file name is the menu label, so finding the file under that
    // name has already checked it. Here one whole line must equal the exec line.
    if (format == Format::Script) {
        std::istringstream in(text);
        const std::string wanted = scriptExecLine(command);
        for (std::string line; std::getline(in, line);) {
            if (line == wanted)
                return true;
        }
        return false;
    }
    const KeyFile file(text);
    const std::string group = groupOf(format, keyName);
    // text() undoes the string escapes, so the value is compared with the caption as given, not
    // with its escaped form.
    return file.text(group, "Name") == caption && startsCommand(file, group, command);
}

// lstat does not follow links, so even a dangling link counts as the user's own file and keeps the
// all-users file from being consulted.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Fills `st` from the opened descriptor, so the mode bits testMenu checks belong to the very file
// that was read. `st` is meaningful only when a text is returned.
std::optional<std::string> readSmallFile(const std::string& path, struct stat* st) {
    // Without O_NONBLOCK, opening a FIFO of that name would wait for a writer; the regular-file
    // check below then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    // Entries are small; a huge or special file is not one of ours.
    constexpr off_t kLimit = 1 << 20;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > kLimit) {
        ::close(fd);
        return std::nullopt;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Creates missing parents from the top down. For "/a/b" the search starts after the leading slash,
// so the passes handle "/a" and then "/a/b", where find gives npos and substr takes the whole
// path. `mode` applies only to folders created here and is narrowed by the umask.
bool makeFolders(const std::string& path, mode_t mode) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        // EEXIST is accepted because another process may create the folder between the stat and
        // this call.
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Readers never see half a file: written beside it, then renamed over it.
bool writeFileAtomically(const std::string& path, const std::string& content, mode_t mode, mode_t folderMode) {
    // The path needs a folder part other than the root: both "x" and "/x" are refused.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const std::string folder = path.substr(0, slash);
    if (!makeFolders(folder, folderMode))
        return false;
    // In the same folder as the target, since rename replaces a file atomically only within one
    // file system. mkostemp writes the chosen name over the X's in the string.
    std::string temp = folder + "/.velumo-entry-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file readable by its owner only. fchmod sets the exact mode regardless
    // of the umask, before the file appears under its final name.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write may take only part of the data, so the loop goes on from `done`. Zero bytes
        // written counts as failure, or the loop could spin forever.
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // close stands first so that it runs even after a failure; it can itself report a write error,
    // which must prevent the rename.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// `command` is filled only together with `enabled`, so callers check `enabled` before using its
// first element.
struct AutostartState {
    bool present = false;
    bool enabled = false;
    std::vector<std::string> command;
};

AutostartState readAutostart(const std::string& path) {
    AutostartState state;
    struct stat st {};
    const std::optional<std::string> text = readSmallFile(path, &st);
    if (!text)
        return state;
    state.present = true;
    const KeyFile file(*text);
    // Either key switches the entry off. Hidden=true is also what setAutostart writes to mask an
    // all-users entry.
    if (file.text(kEntryGroup, "Hidden") == "true" ||
        file.text(kEntryGroup, "X-GNOME-Autostart-enabled") == "false")
        return state;
    const std::optional<std::string> exec = file.raw(kEntryGroup, "Exec");
    if (!exec)
        return state;
    // An Exec value that cannot be parsed leaves the entry disabled, so setAutostart writes it
    // anew.
    if (std::optional<std::vector<std::string>> args = parseExecValue(*exec)) {
        state.enabled = true;
        state.command = std::move(*args);
    }
    return state;
}

}  // namespace

// `systemRoot` shifts only the all-users folders; the user's own come from the environment and the
// home folder.
EntryPlaces userEntryPlaces(const std::string& systemRoot) {
    const std::string home = homeFolder();
    EntryPlaces p;
    p.dataHome = envFolder("XDG_DATA_HOME", home + "/.local/share");
    p.configHome = configHome();
    p.sharedDataHome = systemRoot + "/usr/share";
    p.sharedConfigHome = systemRoot + "/etc/xdg";
    return p;
}

// The shared folders stay empty, which turns off the fallback in testMenu and testAutostart and
// the hiding copy in setAutostart.
EntryPlaces systemEntryPlaces(const std::string& systemRoot) {
    EntryPlaces p;
    p.dataHome = systemRoot + "/usr/share";
    p.configHome = systemRoot + "/etc/xdg";
    p.systemWide = true;
    return p;
}

DesktopEntries::DesktopEntries(EntryPlaces places, ExternalTools tools) : places_(std::move(places)), tools_(std::move(tools)) {}

DesktopEntries::~DesktopEntries() = default;

std::vector<MenuEntryFile> DesktopEntries::menuFiles(const std::string& caption, const std::string& keyName) const {
    std::vector<MenuEntryFile> files;
    for (const Kind& k : kKinds) {
        if (k.userOnly && places_.systemWide)
            continue;
        const std::string base = k.inConfig ? places_.configHome : places_.dataHome;
        // With the base "/usr/share" and key name "velumo", the Nemo row gives
        // "/usr/share/nemo/actions/velumo.nemo_action". Only scripts are named after the caption,
        // so a new caption moves only those files.
        const std::string name = k.suffix ? fileNameFrom(keyName, "") + k.suffix : fileNameFrom(caption, keyName);
        files.push_back({base + "/" + k.folder + "/" + name, k.executable});
    }
    return files;
}

bool DesktopEntries::testMenu(const std::string& command, const std::string& caption, const std::string& keyName) const {
    const std::vector<MenuEntryFile> files = menuFiles(caption, keyName);
    std::size_t i = 0;
    for (const Kind& k : kKinds) {
        // The same condition as in menuFiles; if they differed, files[i] would belong to another
        // row.
        if (k.userOnly && places_.systemWide)
            continue;
        std::string path = files[i++].path;
        if (!exists(path) && !k.userOnly) {
            const std::string shared = k.inConfig ? places_.sharedConfigHome : places_.sharedDataHome;
            if (shared.empty())
                return false;
            const std::string own = k.inConfig ? places_.configHome : places_.dataHome;
            // Swaps the base folder and keeps the rest:
            // "/home/u/.local/share/applications/x.desktop" becomes
            // "/usr/share/applications/x.desktop".
            path = shared + path.substr(own.size());
        }
        struct stat st {};
        const std::optional<std::string> text = readSmallFile(path, &st);
        if (!text || (k.executable && (st.st_mode & S_IXUSR) == 0))
            return false;
        if (!entryNames(k.format, *text, command, caption, keyName))
            return false;
    }
    return true;
}

bool DesktopEntries::installMenu(const std::string& command, bool remove, const std::string& caption,
                                 const std::string& keyName) {
    if (remove)
        return removeMenu(caption, keyName);
    if (testMenu(command, caption, keyName))
        return true;
    return writeMenu(command, caption, keyName);
}

bool DesktopEntries::writeMenu(const std::string& command, const std::string& caption, const std::string& keyName) {
    // Folders created for all users must be open to them; those in a home stay private, as the XDG
    // base directory rules ask.
    const mode_t folderMode = places_.systemWide ? 0755 : 0700;
    const std::vector<MenuEntryFile> files = menuFiles(caption, keyName);
    std::size_t i = 0;
    for (const Kind& k : kKinds) {
        if (k.userOnly && places_.systemWide)
            continue;
        const MenuEntryFile& f = files[i++];
        const std::optional<std::string> text = entryText(k.format, command, caption, keyName);
        // The first failure ends the run and leaves the files already written in place. A repeated
        // install writes all rows again, since testMenu reports false while one is missing.
        if (!text || !writeFileAtomically(f.path, *text, f.executable ? 0755 : 0644, folderMode))
            return false;
        if (k.format == Format::Application)
            refreshApplications();
    }
    return true;
}

bool DesktopEntries::removeMenu(const std::string& caption, const std::string& keyName) {
    bool all = true;
    // unlink stands left of && so that it still runs after an earlier failure.
    for (const MenuEntryFile& f : menuFiles(caption, keyName))
        all = (::unlink(f.path.c_str()) == 0) && all;
    refreshApplications();
    return all;
}

// GIO answers "open with" from the folder's MIME cache when there is one, so
// the cache must follow the application entry.
void DesktopEntries::refreshApplications() const {
    const std::string tool = tools_.find(tools_.updateDesktopDatabase);
    // The tool is optional: without it the entry files still count as installed, and its result is
    // not looked at either.
    if (tool.empty())
        return;
    ChildOptions options;
    options.timeoutMs = tools_.toolTimeoutMs;
    runChild({tool, places_.dataHome + "/applications"}, options);
}

std::string DesktopEntries::autostartPath(const std::string& valueName) const {
    return places_.configHome + "/autostart/" + fileNameFrom(valueName, "") + ".desktop";
}

bool DesktopEntries::setAutostart(const std::vector<std::string>& command, bool enable, const std::string& valueName) {
    const std::string path = autostartPath(valueName);
    const mode_t folderMode = places_.systemWide ? 0755 : 0700;
    const std::string name = escapeValue(valueName);
    if (enable) {
        // Looks at this scope's own file only, so an enabled all-users entry does not stop the
        // user from getting a copy. The arguments count too: a changed option causes a rewrite.
        const AutostartState now = readAutostart(path);
        if (now.enabled && now.command == command)
            return true;
        const std::optional<std::string> exec = execValue(command);
        if (!exec)
            return false;
        const std::string text = std::string("[") + kEntryGroup + "]\n" + "Type=Application\n" + "Name=" + name +
                                 "\n" + "Exec=" + *exec + "\n" + "Terminal=false\n" +
                                 "X-GNOME-Autostart-enabled=true\n";
        return writeFileAtomically(path, text, 0644, folderMode);
    }
    // A user's entry with Hidden=true is the way to switch off an entry of
    // all users; deleting ours would let that one start again.
    if (!places_.sharedConfigHome.empty()) {
        // `path` begins with configHome, so the cut leaves "/autostart/x.desktop" to put behind
        // the shared folder.
        const std::string shared = places_.sharedConfigHome + path.substr(places_.configHome.size());
        if (exists(shared)) {
            const std::string text = std::string("[") + kEntryGroup + "]\n" + "Type=Application\n" + "Name=" +
                                     name + "\n" + "Hidden=true\n";
            return writeFileAtomically(path, text, 0644, folderMode);
        }
    }
    // With no entry in place this reports false, as there was nothing to delete.
    return ::unlink(path.c_str()) == 0;
}

bool DesktopEntries::testAutostart(const std::string& modulePath, const std::string& valueName) const {
    std::string path = autostartPath(valueName);
    // The user's file decides whenever it exists, so a hiding copy makes the result false even if
    // the all-users entry is enabled.
    if (!exists(path) && !places_.sharedConfigHome.empty())
        path = places_.sharedConfigHome + path.substr(places_.configHome.size());
    const AutostartState state = readAutostart(path);
    return state.enabled && state.command.front() == modulePath;
}

}  // namespace velumo
