/*
 * Runs SettingsStore against a throwaway installation tree and checks how it picks its data
 * folder, loads and saves config.ini, chooses a save folder and reads the edition file beside the
 * executable. The fixture points HOME and XDG_CONFIG_HOME into a temporary root, and a test
 * prepares files there before it constructs a store, because the constructor does the loading and,
 * on a first run, writes the defaults. Two files share the name config.ini: the edition file
 * directly in the executable's folder and the settings file in a data folder. Cases that loop over
 * a table delete what the last round left, so that a round's result is its own. The process-wide
 * accessor can end the process, so it is tried in a child copy of this program.
 */
#include "app/settings_store.h"
#include "app/edition_file.h"
#include "platform/folders.h"
#include "support/child_runs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A copy of this test program started with this variable does nothing but
// call the process-wide accessor (see ProcessWideAccessor below).
constexpr const char* kAccessorProbeVar = "VELUMO_TEST_SETTINGS_ACCESSOR";
// The initialiser runs during static initialisation, so a probe copy finishes here before
// GoogleTest gets to run a test. Exit code 3 tells "the accessor returned" apart from codes 0 and
// 1, with which settingsStore() itself ends the process in
// ProcessWideAccessorEndsTheProcessOnEditionResults.
[[maybe_unused]] const bool kAccessorProbe = [] {
    if (!std::getenv(kAccessorProbeVar))
        return false;
    SettingsStore& o = settingsStore();
    std::fprintf(stderr, "accessor returned: edition %d, data folder %s\n", o.edition(),
                 o.dataFolder().c_str());
    // _Exit skips destructors and atexit handlers and need not flush streams, so the message is
    // pushed out first; the parent test searches for it.
    std::fflush(stderr);
    std::_Exit(3);
}();

// An installation below a temporary root: the executable in opt/velumo/, the
// user's home with its XDG configuration folder (not created yet).
class SettingsStoreTest : public ::testing::Test {
protected:
    // Must stay the first member: the two below build their values from root, and members are
    // initialised in declaration order.
    TempDir root;
    ScopedEnv home{"HOME", root.str() + "/home"};
    ScopedEnv config{"XDG_CONFIG_HOME", root.str() + "/home/.config"};

    // Leaves .config and the data folder missing, so a store built straight afterwards sees a
    // first run.
    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(exeFolder());
    }
    // The folder helpers from here down end in a slash, because file names are appended directly
    // and the store's own folder strings are compared with them character by character.
    std::string exeFolder() const { return root.str() + "/opt/velumo/"; }
    std::string exe() const { return exeFolder() + "velumo"; }
    std::string perUserData() const { return root.str() + "/home/.config/velumo/data/"; }
    std::string desktop() const { return root.str() + "/home/Desktop/"; }
    // The folder argument must end in a slash. The temporary stream is closed at the end of its
    // statement, so the text is on disk before a store is constructed; an existing file is
    // replaced, not appended to.
    void writeSettings(const std::string& folder, const std::string& text) const {
        fs::create_directories(folder);
        std::ofstream(folder + "config.ini", std::ios::binary) << text;
    }
    // Writes the edition file, which sits beside the executable and not in a data folder. Binary
    // mode and std::string keep zero bytes intact.
    void writeEditionFile(const std::string& bytes) const {
        std::ofstream(exeFolder() + "config.ini", std::ios::binary) << bytes;
    }
};

// The exact bytes a first run must write, with the port under both clientport and serverport.
// saveDir is inserted as given, so callers pass it with its final slash.
std::string firstRunFile(const std::string& saveDir) {
    return "[client]\nclientport=8686\nHotKey=81\nNoTray=0\n"
           "[server]\nautorecv=1\nlongesttime=10\nserverport=8686\nsavedir=" +
           saveDir + "\n"
                     "[dll]\nisAnswer=1\n"
                     "[current]\nDirTimeType=0\n";
}

// Follows one store through first run, overrides and save, then a second store that has to read
// the result back.
TEST_F(SettingsStoreTest, FirstRunWritesTheDefaultsAndStartupOverridesTakeEffect) {
    SettingsStore o(exe());
    ASSERT_EQ(o.startResult(), SettingsStore::StartResult::Ready);
    EXPECT_TRUE(o.firstRun());
    EXPECT_EQ(o.edition(), 1);
    EXPECT_EQ(o.modulePath(), exe());
    EXPECT_EQ(o.moduleBaseName(), "velumo");
    EXPECT_EQ(o.exeFolder(), exeFolder());
    EXPECT_EQ(o.dataFolder(), perUserData());
    EXPECT_EQ(o.settingsPath(), perUserData() + "config.ini");
    EXPECT_EQ(o.saveDir(), desktop());
    EXPECT_TRUE(fs::is_directory(desktop())) << "the save folder is created by the save";
    EXPECT_EQ(test::readFile(o.settingsPath()), firstRunFile(desktop()));
    EXPECT_EQ(o.port, 8686);
    EXPECT_EQ(o.autoRecv, 1);
    EXPECT_EQ(o.pipeName(), "tarnbox_pipe_changeuserlist");
    EXPECT_EQ(o.displayName(), "");

    // Changes values in memory: port 8686 becomes 8683 and autoRecv 1 becomes 2. The file still
    // holds the first-run values until the save below.
    o.applyStartupOverrides();
    EXPECT_EQ(o.port, 8683);
    EXPECT_EQ(o.autoRecv, 2);
    EXPECT_EQ(o.pipeName(), "VELUMOT_pipe_changeuserlist");
    EXPECT_EQ(o.displayName(), "Velumo一键传输");

    // The overridden values are what a later save writes and the next start reads.
    ASSERT_TRUE(o.save());
    // Same executable path, so the same data folder; its config.ini now exists, which makes this a
    // load and not a first run.
    SettingsStore next(exe());
    EXPECT_FALSE(next.firstRun());
    EXPECT_EQ(next.port, 8683);
    EXPECT_EQ(next.autoRecv, 2);
    EXPECT_EQ(next.saveDir(), desktop());
}

// xdg-user-dirs writes "$HOME/" for a desktop folder that is off; a save
// folder there would let any peer replace ~/.ssh/authorized_keys.
TEST_F(SettingsStoreTest, FirstRunNeverSavesIntoTheHomeFolderOrAbove) {
    const std::string home = root.str() + "/home";
    // The link lies outside home but resolves to it, so a comparison of the path texts alone would
    // miss that the two are the same folder.
    fs::create_directory_symlink(home, root.path() / "home-link");
    struct Case {
        const char* what;
        std::string userDirs;  // user-dirs.dirs
        std::string expected;  // the save folder
    };
    // The choice falls from the desktop entry to the download entry to ~/Desktop, skipping a
    // candidate that is home or above it. With desktop "/" and downloads "$HOME/dl", the first is
    // dropped and the second gives home/dl/.
    const Case cases[] = {
        {"desktop off: Downloads", "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
         home + "/Downloads/"},
        {"desktop off, no Downloads: ~/Desktop", "XDG_DESKTOP_DIR=\"$HOME\"\n", home + "/Desktop/"},
        {"desktop and Downloads off", "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n",
         home + "/Desktop/"},
        {"desktop above home", "XDG_DESKTOP_DIR=\"$HOME/..\"\nXDG_DOWNLOAD_DIR=\"/\"\n", home + "/Desktop/"},
        {"desktop is the root", "XDG_DESKTOP_DIR=\"/\"\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", home + "/dl/"},
        {"desktop is a link to home", "XDG_DESKTOP_DIR=\"" + root.str() + "/home-link\"\n", home + "/Desktop/"},
        {"a desktop of its own", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home + "/Schreibtisch/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the config.ini of the previous round would be loaded and firstRun() would
        // be false.
        fs::remove_all(perUserData());
        // SetUp does not create .config, and a stream cannot create the folder its file belongs
        // in.
        fs::create_directories(home + "/.config");
        std::ofstream(home + "/.config/user-dirs.dirs") << c.userDirs;
        SettingsStore o(exe());
        ASSERT_TRUE(o.firstRun());
        EXPECT_EQ(o.saveDir(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_EQ(test::readFile(o.settingsPath()), firstRunFile(c.expected));
    }
}

// A savedir that is home or above it is replaced while loading, with a warning, and setSaveDir()
// refuses the same folder at run time.
TEST_F(SettingsStoreTest, ConfiguredSaveFolderAtHomeOrAboveIsRefused) {
    const std::string home = root.str() + "/home";
    fs::create_directories(home + "/.config");
    // The desktop entry names home itself, so the replacement cannot be taken from it and has to
    // be ~/Desktop.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/\"\n";
    // Different spellings of refused folders: home with and without a slash, home reached through
    // "x/..", its parent and the root. Nothing here creates x, so that path must be judged
    // although a part of it is missing.
    for (const std::string& dir : {home, home + "/", home + "/x/..", root.str(), std::string("/")}) {
        SCOPED_TRACE(dir);
        // Makes the is_directory check below prove that this round's constructor created the
        // folder.
        fs::remove_all(home + "/Desktop");
        writeSettings(perUserData(), "[server]\nsavedir=" + dir + "\n");
        // Capture has to begin before the constructor, which prints the warning while it loads.
        testing::internal::CaptureStderr();
        SettingsStore o(exe());
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(o.firstRun());
        EXPECT_EQ(o.saveDir(), home + "/Desktop/");
        EXPECT_TRUE(fs::is_directory(home + "/Desktop"));
        EXPECT_NE(said.find(kHomeSaveDirText + dir), std::string::npos) << said;
        // A refusal returns false and leaves the folder in force unchanged.
        EXPECT_FALSE(o.setSaveDir(dir));
        EXPECT_EQ(o.saveDir(), home + "/Desktop/");
    }
    // A folder inside home, and one beside it, are fine.
    SettingsStore o(exe());
    EXPECT_TRUE(o.setSaveDir(home + "/in"));
    EXPECT_EQ(o.saveDir(), home + "/in/");
    // A sibling whose name merely begins like home's is neither home nor above it.
    EXPECT_TRUE(o.setSaveDir(root.str() + "/home2"));
    EXPECT_EQ(o.saveDir(), root.str() + "/home2/");
}

// The base name drops the last extension, so velumo.v2.bin gives velumo.v2, and it also names the
// per-user folder. No file of these names is created: the path text is enough.
TEST_F(SettingsStoreTest, DerivesTheModuleNamesFromThePath) {
    struct Case {
        const char* file;
        const char* base;
    };
    const Case cases[] = {
        {"velumo", "velumo"},
        {"velumo.AppImage", "velumo"},
        {"velumo.v2.bin", "velumo.v2"},
        {".velumo", ".velumo"},  // a hidden name, not an extension
    };
    for (const Case& c : cases) {
        SettingsStore o(exeFolder() + c.file);
        EXPECT_EQ(o.moduleBaseName(), c.base) << c.file;
        EXPECT_EQ(o.exeFolder(), exeFolder()) << c.file;
        EXPECT_EQ(o.dataFolder(), root.str() + "/home/.config/" + c.base + "/data/") << c.file;
    }
    // A dot in a folder name is not an extension of the file.
    fs::create_directories(root.path() / "my.app");
    // The dot must be looked for after the last slash; otherwise my.app would be cut and the base
    // name lost.
    SettingsStore dotted(root.str() + "/my.app/velumo");
    EXPECT_EQ(dotted.moduleBaseName(), "velumo");
    EXPECT_EQ(dotted.exeFolder(), root.str() + "/my.app/");
}

// Expected fields after loading a settings file; the built-in defaults unless
// a case says otherwise. '@' in texts stands for the temporary root.
struct LoadCase {
    // The table below uses designated initialisers, which must follow the order of these members.
    const char* name;
    const char* file;
    int32_t port = 8686;
    int32_t autoRecv = 1;
    int32_t longestTime = 10;
    int32_t hotKey = 81;
    int32_t noTray = 0;
    int32_t isAnswer = 1;
    int32_t dirTimeType = 0;
    const char* saveDir = "@/home/Desktop/";  // the first-run folder
};

TEST_F(SettingsStoreTest, LoadReadsEveryKey) {
    // Numbers are read from the first nine characters, sign included: 9999999999 gives 999999999,
    // but -9999999999 gives -99999999, with eight digits. Nine digits fit an int32_t, so long
    // input cannot overflow. A key that is present without a leading number gives 0, not the
    // default, while a key in the wrong section is ignored and the default stays. clientport beats
    // serverport when both are there.
    const LoadCase cases[] = {
        {.name = "empty file", .file = ""},
        {.name = "serverport alone", .file = "[server]\nserverport=5000\n", .port = 5000},
        {.name = "clientport wins",
         .file = "[client]\nclientport=6000\n[server]\nserverport=5000\n",
         .port = 6000},
        {.name = "clientport alone", .file = "[client]\nclientport=6000\n", .port = 6000},
        {.name = "all keys, any case",
         .file = "[CLIENT]\nHOTKEY=87\nnotray=1\n[Server]\nAutoRecv=2\nLongestTime=30\n"
                 "[DLL]\nisanswer=-1\n[Current]\ndirtimetype=3\n",
         .autoRecv = 2,
         .longestTime = 30,
         .hotKey = 87,
         .noTray = 1,
         .isAnswer = -1,
         .dirTimeType = 3},
        {.name = "save folder with slash", .file = "[server]\nsavedir=@/recv/\n", .saveDir = "@/recv/"},
        {.name = "save folder without slash", .file = "[server]\nsavedir=@/recv\n", .saveDir = "@/recv/"},
        {.name = "save folder empty", .file = "[server]\nsavedir=\n"},
        {.name = "save folder relative: below home", .file = "[server]\nsavedir=recv/in\n", .saveDir = "@/home/recv/in/"},
        {.name = "save folder below ~", .file = "[server]\nsavedir=~/recv2\n", .saveDir = "@/home/recv2/"},
        {.name = "letters", .file = "[client]\nHotKey=abc\n", .hotKey = 0},
        {.name = "empty number", .file = "[client]\nHotKey=\n", .hotKey = 0},
        {.name = "leading number", .file = "[client]\nHotKey=12abc\n", .hotKey = 12},
        {.name = "blanks and sign", .file = "[client]\nHotKey= -7\n", .hotKey = -7},
        {.name = "quoted", .file = "[client]\nHotKey=\"65\"\n", .hotKey = 65},
        {.name = "nine characters", .file = "[client]\nHotKey=9999999999\n", .hotKey = 999999999},
        {.name = "nine with sign", .file = "[client]\nHotKey=-9999999999\n", .hotKey = -99999999},
        {.name = "long number", .file = "[client]\nHotKey=1234567890123\n", .hotKey = 123456789},
        {.name = "key in wrong section", .file = "[server]\nHotKey=1\nisAnswer=0\n"},
    };
    // Puts the temporary root in place of each '@'. Each search starts again at the front, so the
    // root's own path must hold no '@' or the loop would not end.
    const auto expand = [&](std::string s) {
        for (std::size_t at; (at = s.find('@')) != std::string::npos;)
            s.replace(at, 1, root.str());
        return s;
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(perUserData(), expand(c.file));
        SettingsStore o(exe());
        ASSERT_FALSE(o.firstRun());
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.autoRecv, c.autoRecv);
        EXPECT_EQ(o.longestTime, c.longestTime);
        EXPECT_EQ(o.hotKey, c.hotKey);
        EXPECT_EQ(o.noTray, c.noTray);
        EXPECT_EQ(o.isAnswer, c.isAnswer);
        EXPECT_EQ(o.dirTimeType, c.dirTimeType);
        EXPECT_EQ(o.saveDir(), expand(c.saveDir));
        EXPECT_TRUE(fs::is_directory(expand(c.saveDir))) << "a missing save folder is created";
        // Two cases in a row expect recv, so it is removed to let the second one show that the
        // folder is created.
        fs::remove_all(root.path() / "recv");
    }
}

// Loading finds the port under serverport alone; saving must add the missing client section,
// because a later load prefers clientport.
TEST_F(SettingsStoreTest, SaveWritesThePortUnderBothKeys) {
    writeSettings(perUserData(), "[server]\nserverport=5000\n");
    SettingsStore o(exe());
    ASSERT_TRUE(o.save());
    const std::string text = test::readFile(o.settingsPath());
    EXPECT_NE(text.find("[client]\nclientport=5000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nserverport=5000\n"), std::string::npos) << text;
}

// A save edits the file and does not rebuild it: comments, foreign sections and the spelling of
// existing keys stay.
TEST_F(SettingsStoreTest, SaveKeepsForeignContentAndUpdatesKeysInPlace) {
    writeSettings(perUserData(),
                  "; written by hand\n"
                  "[Client]\n"
                  "CLIENTPORT=1\n"
                  "; keep me\n"
                  "\n"
                  "[plugin]\n"
                  "x=1\n"
                  "[server]\n"
                  "ServerPort=2\n"
                  "SaveDir=@/old/\n");
    SettingsStore o(exe());
    EXPECT_EQ(o.port, 1);
    // Sets the port to 8683, which has to replace both the 1 under CLIENTPORT and the 2 under
    // ServerPort.
    o.applyStartupOverrides();
    o.setSaveDir(root.str() + "/new");
    ASSERT_TRUE(o.save());
    // Missing keys go to the end of their section but ahead of its trailing blank line, so HotKey
    // and NoTray follow "; keep me". Sections that are absent, here dll and current, are added at
    // the end of the file.
    EXPECT_EQ(test::readFile(o.settingsPath()),
              "; written by hand\n"
              "[Client]\n"
              "CLIENTPORT=8683\n"
              "; keep me\n"
              "HotKey=81\n"
              "NoTray=0\n"
              "\n"
              "[plugin]\n"
              "x=1\n"
              "[server]\n"
              "ServerPort=8683\n"
              "SaveDir=" +
                  root.str() + "/new/\n"
                               "autorecv=2\n"
                               "longesttime=10\n"
                               "[dll]\n"
                               "isAnswer=1\n"
                               "[current]\n"
                               "DirTimeType=0\n");
    EXPECT_TRUE(fs::is_directory(root.path() / "new"));
}

TEST_F(SettingsStoreTest, SaveFailsWithoutWritingWhenAFolderCannotBeMade) {
    SettingsStore o(exe());
    // The constructor has already written the first-run file; this copy is what a failed save must
    // leave untouched.
    const std::string before = test::readFile(o.settingsPath());
    o.port = 1;

    // A save folder below a regular file cannot be created.
    std::ofstream(root.str() + "/plainfile") << "x";
    // The path is only set here; that its folder cannot be made shows in the save.
    o.setSaveDir(root.str() + "/plainfile/recv");
    EXPECT_FALSE(o.save());
    // The save folder has to be made before the file is written, or port 1 would already stand in
    // it.
    EXPECT_EQ(test::readFile(o.settingsPath()), before);

    // The data folder is created again (one level) when it has gone.
    o.setSaveDir(root.str() + "/recv");
    fs::remove_all(perUserData());
    EXPECT_TRUE(o.save());
    EXPECT_TRUE(fs::exists(perUserData() + "config.ini"));

    // A settings path that names a folder cannot be written.
    EXPECT_FALSE(o.save(root.str() + "/recv"));
    EXPECT_EQ(o.settingsPath(), root.str() + "/recv");

    // A path given to the save becomes the settings path.
    EXPECT_TRUE(o.save(root.str() + "/other.ini"));
    EXPECT_EQ(o.settingsPath(), root.str() + "/other.ini");
    // The 1 is the port set at the start of the test, carried in memory through the failed saves.
    EXPECT_NE(test::readFile(root.str() + "/other.ini").find("serverport=1\n"), std::string::npos);
}

TEST_F(SettingsStoreTest, ReadIntReadsTheFileOnDemand) {
    writeSettings(perUserData(), "[dll]\nrecvfilerename=1\n[server]\nword=abc\n");
    SettingsStore o(exe());
    // An empty section name still finds the key that stands under [dll].
    EXPECT_EQ(o.readInt("", "recvfilerename", 0), 1);
    EXPECT_EQ(o.readInt("DLL", "RecvFileRename", 0), 1);
    EXPECT_EQ(o.readInt("", "missing", 7), 7);
    EXPECT_EQ(o.readInt("nosuch", "recvfilerename", -3), -3);
    // The fallback is for a missing key or section. "abc" is present but has no number, so the
    // result is 0 and not 5.
    EXPECT_EQ(o.readInt("server", "word", 5), 0);

    // The file changes after the store was built and the new value is seen without a reload.
    // Eleven digits are cut to the first nine.
    writeSettings(perUserData(), "[dll]\nrecvfilerename=12345678901\n");
    EXPECT_EQ(o.readInt("", "recvfilerename", 0), 123456789);
}

TEST_F(SettingsStoreTest, DataFolderBesideTheExecutableNeedsItsSettingsFile) {
    // A data folder without a settings file is not chosen.
    fs::create_directories(exeFolder() + "data");
    {
        // The inner scope ends this store before the folder beside the executable gets its
        // settings file. Its first run leaves a config.ini in the per-user folder.
        SettingsStore o(exe());
        EXPECT_EQ(o.dataFolder(), perUserData());
        EXPECT_TRUE(o.firstRun());
    }
    // With one, and writable, it is.
    writeSettings(exeFolder() + "data/", "[server]\nserverport=1234\n");
    SettingsStore o(exe());
    // The per-user config.ini from the block above still exists, so this also shows that the
    // folder beside the executable takes precedence.
    EXPECT_EQ(o.dataFolder(), exeFolder() + "data/");
    EXPECT_FALSE(o.firstRun());
    EXPECT_EQ(o.port, 1234);
    // The probe leaves nothing behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(exeFolder() + "data"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.ini"});
}

TEST_F(SettingsStoreTest, ReadOnlyExecutableFolderSendsTheDataToThePerUserFolder) {
    writeSettings(exeFolder() + "data/", "[server]\nserverport=1234\n");
    // The callback packs folder, start kind and port into one string, so a single comparison
    // covers the three.
    const test::ReadOnlyRun run = test::runWithReadOnlyFolder(exeFolder(), [&] {
        SettingsStore o(exe());
        return o.dataFolder() + "|" + (o.firstRun() ? "first" : "loaded") + "|" +
               std::to_string(o.port.load());
    });
    if (!run.available)
        GTEST_SKIP() << "no private read-only mount available: " << run.why;
    // Port 8686 and not 1234: the settings beside the executable are passed over, not copied, when
    // their folder is read-only.
    EXPECT_EQ(run.result, perUserData() + "|first|8686");
    EXPECT_EQ(test::readFile(perUserData() + "config.ini"), firstRunFile(desktop()));
    EXPECT_EQ(test::readFile(exeFolder() + "data/config.ini"), "[server]\nserverport=1234\n");
}

TEST_F(SettingsStoreTest, UncreatableDataFolderIsReportedAndStartGoesOn) {
    std::ofstream(root.str() + "/home/notafolder") << "x";
    // Overrides the fixture's value with the path of a regular file, below which no folder can be
    // made. It must be set before the store is constructed.
    ScopedEnv blocked("XDG_CONFIG_HOME", root.str() + "/home/notafolder");
    testing::internal::CaptureStderr();
    SettingsStore o(exe());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("无权限建立配置文件,目录不可写"), std::string::npos) << err;
    // A data folder that cannot be made is not a start failure: the defaults are in force, and
    // only the save reports false.
    EXPECT_EQ(o.startResult(), SettingsStore::StartResult::Ready);
    EXPECT_TRUE(o.firstRun());
    EXPECT_EQ(o.port, 8686);
    EXPECT_FALSE(o.save());
}

TEST(WritabilityProbe, TellsWritableFoldersFromOthers) {
    TempDir dir;
    EXPECT_FALSE(isWritableFolder(dir.str() + "/missing/"));
    // A device file gives false, whereas the regular config.ini further down is answered for its
    // folder.
    EXPECT_FALSE(isWritableFolder("/dev/null"));
    EXPECT_TRUE(isWritableFolder(dir.str() + "/"));
    EXPECT_TRUE(isWritableFolder(dir.str()));
    // Names already taken are skipped and left as they are.
    fs::create_directory(dir.path() / "vlmd1");
    dir.write("vlmf1", "mine");
    const std::string file = dir.write("config.ini", "x").string();
    EXPECT_TRUE(isWritableFolder(file)) << "a file stands for its folder";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.ini", "vlmd1", "vlmf1"}));
    EXPECT_EQ(test::readFile(dir.path() / "vlmf1"), "mine");

    const test::ReadOnlyRun run = test::runWithReadOnlyFolder(dir.str(), [&] {
        return std::string(isWritableFolder(dir.str() + "/") ? "writable" : "not writable");
    });
    if (!run.available)
        GTEST_SKIP() << "no private read-only mount available: " << run.why;
    EXPECT_EQ(run.result, "not writable");
}

TEST(FolderCreation, CreatesEveryMissingLevel) {
    TempDir dir;
    // Repeated slashes count as one separator.
    EXPECT_TRUE(createFolderWithParents(dir.str() + "//a/b///c"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
    EXPECT_TRUE(createFolderWithParents(dir.str() + "/a/b/c/")) << "existing levels are fine";
    dir.write("a/file", "x");
    // A regular file stands where a folder is needed, so the call must fail.
    EXPECT_FALSE(createFolderWithParents(dir.str() + "/a/file/d"));
}

struct EditionCase {
    const char* name;
    std::string bytes;
    SettingsStore::StartResult result;
    // Compared only when result is Ready; in the other rows the value is not checked.
    int32_t edition;
};

// Encodes text the way the edition reader expects it: the offset is added to each byte and the sum
// is cut back to one byte, so it wraps past 255.
std::string scrambled(std::string_view plain) {
    std::string out;
    for (char c : plain)
        out += static_cast<char>(static_cast<uint8_t>(c) + kEditionScrambleOffset);
    return out;
}

// Two words and 32 bytes of text that the reader must skip whatever they hold.
const std::string kHeader = std::string(8, '\x7c') + std::string(32, '|');

TEST_F(SettingsStoreTest, EditionFileDecidesTheEditionNumber) {
    using R = SettingsStore::StartResult;
    // After 40 header bytes comes the scrambled text name|edition|title|. The text ends at a zero
    // byte or at the end of the file, and the third bar may be missing. Without a second bar the
    // edition stays 1. The name may take 99 bytes: with 100 the 3 is not read and the edition is 1
    // again. "n|x|t|" has no number, which counts as edition zero.
    const EditionCase cases[] = {
        {"made by the producer", makeEditionFile("公司", 5, "标题"), R::Ready, 5},
        {"written by hand", kHeader + scrambled("abc|7|t|") + '\0' + scrambled("x|9|"), R::Ready, 7},
        {"ends at the end of the file", kHeader + scrambled("abc|12|t|"), R::Ready, 12},
        {"no bar", kHeader + scrambled("abc 7 t"), R::Ready, 1},
        {"name of 99 bytes", kHeader + scrambled(std::string(99, 'n') + "|3|t|"), R::Ready, 3},
        {"name of 100 bytes", kHeader + scrambled(std::string(100, 'n') + "|3|t|"), R::Ready, 1},
        {"no second bar", kHeader + scrambled("n|8"), R::Ready, 1},
        {"no third bar", kHeader + scrambled("n|8|t"), R::Ready, 8},
        {"header only", kHeader, R::Ready, 1},
        {"shorter than the text", std::string(20, 'x'), R::Ready, 1},
        {"edition zero", makeEditionFile("n", 0, "t"), R::EditionZero, 0},
        {"edition not a number", kHeader + scrambled("n|x|t|"), R::EditionZero, 0},
        {"shorter than the header", "abc", R::EditionFileError, 1},
    };
    for (const EditionCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeEditionFile(c.bytes);
        SettingsStore o(exe());
        EXPECT_EQ(o.startResult(), c.result);
        if (c.result == R::Ready) {
            EXPECT_EQ(o.edition(), c.edition);
        } else {
            // With a result other than Ready the constructor must stop before it makes the data
            // folder; the parent folder is checked, so not even that may appear.
            EXPECT_FALSE(fs::exists(root.path() / "home/.config/velumo"))
                << "nothing may be created before start-up ends";
        }
        // Ready cases create this folder, which would spoil the check above in a later round.
        fs::remove_all(root.path() / "home/.config");
    }
    // A folder of that name is no edition file.
    fs::remove(exeFolder() + "config.ini");
    fs::create_directory(exeFolder() + "config.ini");
    SettingsStore o(exe());
    EXPECT_EQ(o.startResult(), R::Ready);
    EXPECT_EQ(o.edition(), 1);
}

// The process-wide accessor runs in a copy of this program placed in an
// installation folder of its own, so that its edition file is ours.
TEST_F(SettingsStoreTest, ProcessWideAccessorEndsTheProcessOnEditionResults) {
    // The copy has to be called velumo, since the base name decides the per-user folder that
    // perUserData() stands for.
    const std::string copy = exeFolder() + "velumo";
    std::error_code ec;
    fs::create_hard_link(modulePath(), copy, ec);
    // A hard link cannot cross file systems, so a real copy is the fallback.
    if (ec)
        fs::copy_file(modulePath(), copy);
    // Turns the child into the probe at the top of these tests. The child must also see the
    // fixture's HOME and XDG_CONFIG_HOME, or its data would not land in perUserData().
    const std::vector<std::string> env = {std::string(kAccessorProbeVar) + "=1"};

    struct Case {
        const char* name;
        std::string edition;  // empty: no edition file
        int exitCode;
        const char* output;
        bool createsData;
    };
    // Codes 0 and 1 come from the accessor ending the process: silently for edition zero, with a
    // message for a broken file. Code 3 comes from the probe, after the accessor has returned.
    const Case cases[] = {
        {"edition zero", makeEditionFile("n", 0, "t"), 0, "", false},
        {"unreadable edition file", "abc", 1, "配置文件初始化错误！\n", false},
        {"normal start", makeEditionFile("n", 4, "t"), 3, "accessor returned: edition 4", true},
        {"no edition file", "", 3, "accessor returned: edition 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the edition file of the previous case, since a case with an empty edition writes
        // none.
        fs::remove(exeFolder() + "config.ini");
        if (!c.edition.empty())
            writeEditionFile(c.edition);
        const test::ChildRun run = test::runProgram({copy}, env);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        if (*c.output) {
            EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
        } else {
            EXPECT_EQ(run.output, "");
        }
        // The settings file shows how far start-up went: it exists only where the accessor
        // returned.
        EXPECT_EQ(fs::exists(perUserData() + "config.ini"), c.createsData);
        fs::remove_all(root.path() / "home/.config");
    }
}

// A reader must get one whole path or the other, never a mixture, while the main thread keeps
// switching between them.
TEST_F(SettingsStoreTest, SaveFolderCanBeReplacedWhileOtherThreadsReadIt) {
    SettingsStore o(exe());
    const std::string a = root.str() + "/a/";
    const std::string b = root.str() + "/b/";
    // Set before the reader starts; otherwise it could see the first-run folder and count it as
    // bad.
    o.setSaveDir(a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string d = o.saveDir();
            if (d != a && d != b)
                ++bad;
            (void)o.port.load();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // Round 0 picks b, so the very first round already changes the folder.
        o.setSaveDir(i % 2 ? a : b);
        o.port = i;
    }
    // The reader loops until it sees this flag, so it must be set before the join. After the join
    // bad is final.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace velumo
