#pragma once
// The settings object: every setting of "config.ini" and every path derived
// from the location of the executable. One instance lives for the whole
// process (settingsStore()); tests build their own on temporary folders.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "platform/translatable.h"

namespace velumo {

// The product's fixed settings, put in place by applyStartupOverrides().
inline constexpr int32_t kProductPort = 8683;
inline constexpr int32_t kProductAutoRecv = 2;
inline constexpr const char* kProductPipeName = "VELUMOT_pipe_changeuserlist";
inline constexpr const char* kProductDisplayName = VELUMO_TRANSLATABLE("Core", "Velumo一键传输");

// Shown when the data folder cannot be created; start-up goes on.
inline constexpr const char* kNoDataFolderText = VELUMO_TRANSLATABLE("Core", "无权限建立配置文件,目录不可写");
// Shown when the configured save folder is the home folder or above it,
// followed by the folder, kHomeSaveDirFallbackText and the folder used.
inline constexpr const char* kHomeSaveDirText = VELUMO_TRANSLATABLE("Core", "保存目录不能是主目录或其上级目录: ");
inline constexpr const char* kHomeSaveDirFallbackText = VELUMO_TRANSLATABLE("Core", "改用 ");
// Shown when an existing edition file cannot be read; start-up is abandoned.
inline constexpr const char* kEditionErrorText = VELUMO_TRANSLATABLE("Core", "配置文件初始化错误！");

class SettingsStore {
public:
    enum class StartResult {
        Ready,             // fully constructed
        EditionZero,       // the edition file says 0: the process is to end with code 0
        EditionFileError,  // an edition file exists but could not be read
    };

    // Runs the whole start sequence for an executable at `modulePath`: edition
    // file, data folder, then Load or (first run) Save. Stops right after the
    // edition file when startResult() is not Ready; nothing is created then.
    explicit SettingsStore(std::string modulePath);
    virtual ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Settings of the file; network threads read them at any time.
    std::atomic<int32_t> port{8686};       // serverport / clientport
    std::atomic<int32_t> autoRecv{1};      // autorecv
    std::atomic<int32_t> longestTime{10};  // longesttime, seconds
    std::atomic<int32_t> isAnswer{1};      // isAnswer
    std::atomic<int32_t> dirTimeType{0};   // DirTimeType
    std::atomic<int32_t> hotKey{81};       // HotKey, 'Q'
    std::atomic<int32_t> noTray{0};        // NoTray

    // The save folder: an absolute path ending in '/'.
    std::string saveDir() const;
    // Replaces the save folder; a '/' is appended when missing. An empty
    // `dir` is the first-run folder; a relative one (or one beginning with
    // "~/") lies below the home folder. The home folder or one of its
    // ancestors is refused with kHomeSaveDirText on standard error, and the
    // first-run folder (created) takes its place: false then.
    bool setSaveDir(std::string dir);

    StartResult startResult() const { return startResult_; }
    bool firstRun() const { return firstRun_; }
    // False when the data folder could not be made (kNoDataFolderText was
    // written to standard error; the front end shows it too).
    bool dataFolderReady() const { return dataFolderReady_; }
    int32_t edition() const { return edition_; }
    const std::string& pipeName() const { return pipeName_; }
    const std::string& displayName() const { return displayName_; }
    const std::string& modulePath() const { return modulePath_; }
    const std::string& moduleBaseName() const { return moduleBaseName_; }
    const std::string& exeFolder() const { return exeFolder_; }    // ends with '/'
    const std::string& dataFolder() const { return dataFolder_; }  // ends with '/'
    std::string settingsPath() const;                              // dataFolder + "config.ini"

    // Port 8683, auto-receive 2, the product's pipe and display names. Every
    // front end calls this before any service starts.
    void applyStartupOverrides();

    // Reads every setting from the settings file; an absent key keeps the
    // current value, an absent or empty `savedir` (or a file that cannot be
    // read) gives the first-run save folder. False only when reading failed
    // unexpectedly.
    bool load();
    // Writes every setting. A non-empty `path` becomes the settings file
    // path. Other sections, keys and comments of the file are kept. False when
    // the data folder or the save folder cannot be created, or when the file
    // cannot be written.
    bool save(const std::string& path = "");
    // Reads one integer from the settings file on demand; an empty `section`
    // means "dll".
    int32_t readInt(std::string_view section, std::string_view key, int32_t defaultValue) const;

private:
    void chooseDataFolder();

    std::string modulePath_;
    std::string moduleBaseName_;
    std::string exeFolder_;
    std::string dataFolder_;
    std::string pipeName_ = "tarnbox_pipe_changeuserlist";
    std::string displayName_;
    int32_t edition_ = 1;
    bool firstRun_ = false;
    bool dataFolderReady_ = true;
    StartResult startResult_ = StartResult::Ready;

    mutable std::mutex mutex_;  // guards the two texts below
    std::string saveDir_;
    std::string settingsPath_;

    // readInt runs for every received file; the file is parsed again only
    // when it changed.
    struct ReadCache;
    mutable std::mutex readCacheMutex_;
    mutable std::shared_ptr<ReadCache> readCache_;
};

// The process-wide instance, built on first use from the running executable.
// An edition number 0 ends the process here with exit code 0; an unreadable
// edition file ends it with kEditionErrorText on standard error.
SettingsStore& settingsStore();

// The file name of `modulePath` without its extension (a leading dot marks
// a hidden file, not an extension).
std::string moduleBaseNameOf(const std::string& modulePath);

// True when files and folders can be created in `path` (a folder, or the
// folder of an existing file), found by creating and removing a probe folder
// and a probe file there.
bool isWritableFolder(const std::string& path);

// Creates `path` and every missing parent; an existing level is not an error.
// True when the folder exists afterwards.
bool createFolderWithParents(const std::string& path);

}  // namespace velumo
