/*
 * Keeps the settings in memory and in an ini file, and derives the folders from the executable's
 * path. Construction goes from the edition file to the data folder, the settings path and the
 * default save folder, then to load() or a first save(); later steps rely on what earlier ones
 * set. The numbers are atomics read without a lock, while the save folder and the settings path
 * are guarded by mutex_ and handed out as copies. readInt() goes back to the file through its own
 * cache, so it can see a change on disk that the loaded members do not have.
 */
#include "app/settings_store.h"

#include "app/edition_file.h"
#include "app/ini_file.h"
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace velumo {
namespace {

constexpr const char* kSettingsFileName = "config.ini";
constexpr std::size_t kIntegerChars = 9;             // digits read of a number
constexpr std::size_t kSaveDirBytes = PATH_MAX - 1;  // bytes read of the save folder
constexpr int kProbeNameLimit = 100000;

bool pathExists(const std::string& p) {
    // lstat looks at the link itself, so a dangling symbolic link counts as existing; stat would
    // report its name as free.
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool isFolder(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one level; true when it is a folder afterwards.
bool ensureFolder(const std::string& p) {
    return isFolder(p) || ::mkdir(p.c_str(), 0777) == 0 || isFolder(p);
}

std::string withSlash(std::string p) {
    if (!p.empty() && p.back() != '/')
        p += '/';
    return p;
}

bool opensAsFile(const std::string& p) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // then checked on the descriptor, so it belongs to the very object that was opened.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

// The first name `stem` + N (N = 1, 2, ...) of which nothing exists yet.
std::string freeProbeName(const std::string& stem) {
    // When every name up to the limit is taken, the result is empty, which the caller has to treat
    // as a failure.
    for (int n = 1; n <= kProbeNameLimit; ++n) {
        std::string name = stem + std::to_string(n);
        if (!pathExists(name))
            return name;
    }
    return {};
}

int32_t intFrom(const IniFile& ini, std::string_view section, std::string_view key, int32_t current) {
    const std::optional<std::string> v = ini.get(section, key);
    // Cutting the text to nine characters keeps the number below the int32_t limit of 2147483647:
    // of "12345678901" only "123456789" is parsed. A minus sign takes up one of the nine.
    return v ? parseLeadingInt(std::string_view(*v).substr(0, kIntegerChars)) : current;
}

}  // namespace

std::string moduleBaseNameOf(const std::string& modulePath) {
    const std::size_t slash = modulePath.rfind('/');
    // "/opt/app.v2.bin" gives "app.v2.bin" here and "app.v2" below, as only the last extension is
    // dropped.
    const std::string fileName = modulePath.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = fileName.rfind('.');
    // A leading dot marks a hidden file, not an extension.
    return (dot == std::string::npos || dot == 0) ? fileName : fileName.substr(0, dot);
}

// Creates for real instead of judging by the mode bits, which do not show a read-only mount or a
// full disk.
bool isWritableFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    std::string folder;
    if (S_ISDIR(st.st_mode)) {
        folder = withSlash(path);
    } else if (S_ISREG(st.st_mode)) {
        const std::size_t slash = path.rfind('/');
        folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    } else {
        return false;  // a device
    }

    const std::string probeFolder = freeProbeName(folder + "vlmd");
    const std::string probeFile = freeProbeName(folder + "vlmf");
    if (probeFolder.empty() || probeFile.empty())
        return false;
    if (::mkdir(probeFolder.c_str(), 0700) != 0)
        return false;
    if (::rmdir(probeFolder.c_str()) != 0)
        return false;
    // O_EXCL makes the open fail if the name was taken after freeProbeName() looked, so a file
    // that belongs to someone else is never opened here and then removed.
    const int fd = ::open(probeFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::close(fd) != 0) {
        ::unlink(probeFile.c_str());
        return false;
    }
    return ::unlink(probeFile.c_str()) == 0;
}

bool createFolderWithParents(const std::string& path) {
    std::string p;
    for (char c : path)
        if (!(c == '/' && !p.empty() && p.back() == '/'))
            p += c;
    p = withSlash(p);
    // Starting at 1 skips the leading '/', which would give an empty level. "/a//b" has become
    // "/a/b/" by now, so the loop makes "/a" and then "/a/b", the last one thanks to the added
    // slash. An empty path makes nothing and returns false.
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/') {
            const std::string level = p.substr(0, i);
            if (!pathExists(level))
                ::mkdir(level.c_str(), 0777);  // checked as a whole below
        }
    return isFolder(p);
}

SettingsStore::SettingsStore(std::string exePath) : modulePath_(std::move(exePath)) {
    const std::size_t slash = modulePath_.rfind('/');
    exeFolder_ = slash == std::string::npos ? std::string() : modulePath_.substr(0, slash + 1);
    moduleBaseName_ = moduleBaseNameOf(modulePath_);

    const EditionFile ed = readEditionFile(exeFolder_ + kSettingsFileName);
    if (ed.state == EditionFile::State::Unreadable) {
        startResult_ = StartResult::EditionFileError;
        return;
    }
    edition_ = ed.edition;
    if (edition_ == 0) {
        startResult_ = StartResult::EditionZero;
        return;
    }

    chooseDataFolder();
    settingsPath_ = dataFolder_ + kSettingsFileName;
    // Set before the branch below because a first save() writes this folder into the file; load()
    // replaces it through setSaveDir().
    saveDir_ = withSlash(defaultSaveFolder());
    dirTimeType = 0;

    // Existence alone decides. A file that is there but cannot be read still counts as a later
    // run, so the defaults are not saved over it.
    if (pathExists(settingsPath_)) {
        firstRun_ = false;
        load();
    } else {
        firstRun_ = true;
        save();
    }
}

SettingsStore::~SettingsStore() = default;

void SettingsStore::chooseDataFolder() {
    const std::string candidate = exeFolder_ + "data/";
    // The folder beside the executable is chosen only when it already holds a settings file and
    // can be written to. It is not created on demand; otherwise the data goes below the user's
    // configuration folder, under the executable's base name.
    if (opensAsFile(candidate + kSettingsFileName) && isWritableFolder(candidate)) {
        dataFolder_ = candidate;
    } else {
        const std::string perUser = withSlash(configHome()) + moduleBaseName_;
        ::mkdir(perUser.c_str(), 0777);  // a failure shows below
        dataFolder_ = perUser + "/data/";
    }
    dataFolderReady_ = isFolder(dataFolder_) || createFolderWithParents(dataFolder_);
    if (!dataFolderReady_)
        std::fprintf(stderr, "Error: %s\n", kNoDataFolderText);
}

std::string SettingsStore::saveDir() const {
    std::lock_guard lock(mutex_);
    return saveDir_;
}

// With the home folder /home/u, both "~/in" and "in" become "/home/u/in/". "~x" is an ordinary
// relative name and becomes "/home/u/~x/".
bool SettingsStore::setSaveDir(std::string dir) {
    // Never the working folder: no setting (or one that could not be read)
    // is the first-run folder, a relative one lies below the home folder.
    if (dir.empty())
        dir = defaultSaveFolder();
    else if (dir == "~" || dir.rfind("~/", 0) == 0)
        dir = homeFolder() + dir.substr(1);
    else if (dir.front() != '/')
        dir = homeFolder() + "/" + dir;
    // Tested on the completed path, so that "~" is caught as well as the home folder written in
    // full.
    const bool refused = isHomeOrAbove(dir);
    if (refused) {
        const std::string fallback = defaultSaveFolder();
        std::fprintf(stderr, "%s%s, %s%s\n", kHomeSaveDirText, dir.c_str(), kHomeSaveDirFallbackText,
                     fallback.c_str());
        dir = fallback;
        createFolderWithParents(dir);
    }
    dir = withSlash(std::move(dir));
    // Taken only for the swap, so readers of saveDir() do not wait for the file system calls
    // above.
    std::lock_guard lock(mutex_);
    saveDir_ = std::move(dir);
    return !refused;
}

std::string SettingsStore::settingsPath() const {
    std::lock_guard lock(mutex_);
    return settingsPath_;
}

void SettingsStore::applyStartupOverrides() {
    port = kProductPort;
    autoRecv = kProductAutoRecv;
    // The names are plain strings without a lock, unlike the atomics above, so they have to be in
    // place before other threads read them.
    pipeName_ = kProductPipeName;
    displayName_ = kProductDisplayName;
}

bool SettingsStore::load() {
    try {
        const IniFile ini = IniFile::load(settingsPath()).value_or(IniFile{});
        isAnswer = intFrom(ini, "dll", "isAnswer", isAnswer);
        autoRecv = intFrom(ini, "server", "autorecv", autoRecv);
        longestTime = intFrom(ini, "server", "longesttime", longestTime);
        port = intFrom(ini, "server", "serverport", port);
        setSaveDir(ini.getString("server", "savedir", "", kSaveDirBytes));
        createFolderWithParents(saveDir());  // the receiving side creates it again when needed
        // Both keys feed the one port, and the client's wins: serverport 9000 with clientport 9001
        // gives 9001. Without clientport the 9000 read above stays.
        port = intFrom(ini, "client", "clientport", port);
        hotKey = intFrom(ini, "client", "HotKey", hotKey);
        noTray = intFrom(ini, "client", "NoTray", noTray);
        dirTimeType = intFrom(ini, "current", "DirTimeType", dirTimeType);
        return true;
    } catch (const std::exception&) {
        // A settings file that cannot be read or decoded leaves the defaults.
        return false;
    }
}

bool SettingsStore::save(const std::string& path) {
    // Makes one level only, which is enough to bring back a removed folder whose parent is still
    // there.
    if (!ensureFolder(dataFolder_))
        return false;
    const std::string dir = saveDir();
    if (!dir.empty() && !ensureFolder(dir))
        return false;
    if (!path.empty()) {
        std::lock_guard lock(mutex_);
        // From here on load() and readInt() use this path too, even if a later step of this save
        // fails.
        settingsPath_ = path;
    }
    const std::string target = settingsPath();
    // An existing file that cannot be read is left alone rather than replaced
    // by one that lacks its other sections.
    std::optional<IniFile> ini = IniFile::load(target);
    if (!ini)
        return false;
    const auto num = [](int32_t v) { return std::to_string(v); };
    const bool set = ini->set("client", "clientport", num(port)) &&
                     ini->set("client", "HotKey", num(hotKey)) &&
                     ini->set("client", "NoTray", num(noTray)) &&
                     ini->set("server", "autorecv", num(autoRecv)) &&
                     ini->set("server", "longesttime", num(longestTime)) &&
                     ini->set("server", "serverport", num(port)) &&
                     ini->set("server", "savedir", dir) &&
                     ini->set("dll", "isAnswer", num(isAnswer)) &&
                     ini->set("current", "DirTimeType", num(dirTimeType));
    // The && chain stops at the first key that cannot be set, and the file is then not written at
    // all.
    return set && ini->save(target);
}

// A parsed file with the path and file data it was read under. It is filled before it goes into
// readCache_ and not changed afterwards, so a reader may go on using its shared_ptr once the lock
// is released. A changed file gets a new object.
struct SettingsStore::ReadCache {
    std::string path;
    struct stat st {};
    IniFile ini;
};

int32_t SettingsStore::readInt(std::string_view section, std::string_view key, int32_t defaultValue) const {
    const std::string path = settingsPath();
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    std::shared_ptr<ReadCache> cache;
    {
        std::lock_guard lock(readCacheMutex_);
        cache = readCache_;
    }
    // A file replaced by renaming has another inode even when size and time agree; the nanoseconds
    // tell apart two writes within the same second.
    const auto same = [&](const struct stat& a) {
        return a.st_dev == st.st_dev && a.st_ino == st.st_ino && a.st_size == st.st_size &&
               a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    };
    if (!exists || !cache || cache->path != path || !same(cache->st)) {
        cache = std::make_shared<ReadCache>();
        cache->path = path;
        cache->ini = IniFile::load(path).value_or(IniFile{});
        // Kept only when the file did not change while it was read.
        struct stat after {};
        if (exists && ::stat(path.c_str(), &after) == 0 && same(after)) {
            cache->st = st;
            std::lock_guard lock(readCacheMutex_);
            readCache_ = cache;
        }
    }
    // If the file changed during the read, the value just parsed is still returned, and the next
    // call parses again.
    return intFrom(cache->ini, section.empty() ? std::string_view("dll") : section, key, defaultValue);
}

SettingsStore& settingsStore() {
    // The language runs this initialiser once and makes other threads wait for it, so no caller
    // gets the object before its start result has been checked.
    static SettingsStore& instance = []() -> SettingsStore& {
        static SettingsStore option(modulePath());
        switch (option.startResult()) {
        case SettingsStore::StartResult::EditionZero:
            std::exit(0);
        case SettingsStore::StartResult::EditionFileError:
            std::fprintf(stderr, "%s\n", kEditionErrorText);
            std::exit(1);
        case SettingsStore::StartResult::Ready:
            break;
        }
        return option;
    }();
    return instance;
}

}  // namespace velumo
