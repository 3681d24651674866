// A change of the settings through the session: what reaches the settings
// the core reads and the settings file, what waits for the next start, the
// save folders it refuses, and the name it tells the peers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/settings_store.h"
#include "server/session_internals.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// An installation below a temporary root, with the user's home, settings
// and runtime folders there too.
class SessionSettingsTest : public ::testing::Test {
protected:
    TempDir root;
    ScopedEnv home{"HOME", root.str() + "/home"};
    ScopedEnv config{"XDG_CONFIG_HOME", root.str() + "/home/.config"};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", root.str() + "/run"};
    std::unique_ptr<SettingsStore> options;
    std::vector<std::string> renamed;

    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(root.path() / "opt/velumo");
        fs::create_directories(root.path() / "run");
        reload();
    }
    void reload() { options = std::make_unique<SettingsStore>(root.str() + "/opt/velumo/velumo"); }
    std::string homeFolder() const { return root.str() + "/home"; }
    SessionParts parts() {
        SessionParts p;
        p.options = options.get();
        p.renameOwn = [this](const std::string& name) {
            renamed.push_back(name);
            return true;
        };
        return p;
    }
};

TEST_F(SessionSettingsTest, ChangesReachTheSettingsTheCoreReadsAndTheFile) {
    Session session(parts());
    SettingsChange change;
    change.hotKey = 'W';
    change.saveFolder = homeFolder() + "/inbox";
    change.trayShown = false;
    change.port = 9123;
    change.answer = 0;
    const SettingsOutcome outcome = session.applySettings(change);
    EXPECT_TRUE(outcome.saved);
    EXPECT_EQ(outcome.saveFolder, homeFolder() + "/inbox/");
    EXPECT_EQ(outcome.saveFolderNotice, "");
    EXPECT_FALSE(outcome.portAtNextStart);  // nothing listens yet
    EXPECT_FALSE(outcome.renamed);          // no name was asked for
    EXPECT_TRUE(renamed.empty());

    // What the running core reads, and then what the file holds.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "settings file" : "in memory");
        EXPECT_EQ(options->hotKey.load(), 'W');
        EXPECT_EQ(options->saveDir(), homeFolder() + "/inbox/");
        EXPECT_EQ(options->noTray.load(), 1);
        EXPECT_EQ(options->port.load(), 9123);
        EXPECT_EQ(options->isAnswer.load(), 0);
        reload();
    }
}

TEST_F(SessionSettingsTest, AChangeKeptUntilTheNextSaveLeavesTheFileAlone) {
    Session session(parts());
    SettingsChange change;
    change.trayShown = false;
    EXPECT_FALSE(session.applySettings(change, SettingsKept::kUntilNextSave).saved);
    EXPECT_EQ(options->noTray.load(), 1);
    reload();
    EXPECT_EQ(options->noTray.load(), 0);
}

// The notice is the text the options page shows, naming the folder used.
TEST_F(SessionSettingsTest, ASaveFolderAtHomeOrAboveIsRefusedWithTheFolderUsedInstead) {
    const std::string asked[] = {homeFolder(), homeFolder() + "/", root.str(), "/"};
    for (const std::string& folder : asked) {
        SCOPED_TRACE(folder);
        Session session(parts());
        SettingsChange change;
        change.saveFolder = folder;
        const SettingsOutcome outcome = session.applySettings(change);
        const std::string used = options->saveDir();
        EXPECT_EQ(outcome.saveFolder, used);
        EXPECT_EQ(used.rfind(homeFolder() + "/", 0), 0u) << used;
        EXPECT_NE(used, homeFolder() + "/");
        EXPECT_EQ(outcome.saveFolderNotice,
                  std::string(kHomeSaveDirText) + folder + ", " + kHomeSaveDirFallbackText + used);
        EXPECT_TRUE(outcome.saved);
        reload();
        EXPECT_EQ(options->saveDir(), used);
    }
}

TEST_F(SessionSettingsTest, TheNameIsCutToWhatTheHostRecordHoldsBeforeThePeersAreTold) {
    Session session(parts());
    SettingsChange change;
    change.ownName = "名名名名名名名名名名名名名名名";  // 15 characters: 30 GB18030 bytes
    EXPECT_TRUE(session.applySettings(change).renamed);
    EXPECT_EQ(renamed, std::vector<std::string>{"名名名名名名名名名名名名名名"});

    // Without a running discovery nobody is told.
    Session plain(*options);
    EXPECT_FALSE(plain.applySettings(change).renamed);
}

// The network side on loopback: the new save folder takes the next receive
// and the answer switch the next probe, while the listener keeps its port.
TEST_F(SessionSettingsTest, TheRunningNetworkTakesTheSaveFolderAndTheAnswerSwitchAtOnce) {
    options->port.store(0);
    Session session(*options);
    std::promise<int> bound;
    Session::NetworkHooks hooks;
    hooks.listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    ASSERT_TRUE(session.startNetwork(hooks));
    std::future<int> port = bound.get_future();
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const int listening = port.get();

    SettingsChange toPort;
    toPort.port = listening;
    EXPECT_FALSE(session.applySettings(toPort).portAtNextStart);

    SettingsChange silent;
    silent.answer = -1;
    session.applySettings(silent);
    EXPECT_FALSE(session.probe("127.0.0.1").presence);
    SettingsChange answering;
    answering.answer = 1;
    session.applySettings(answering);
    EXPECT_TRUE(session.probe("127.0.0.1").presence);

    const std::string inbox = homeFolder() + "/inbox";
    SettingsChange folder;
    folder.saveFolder = inbox;
    session.applySettings(folder);
    const fs::path file = root.write("out/report.txt", "arrives in the new folder");
    const TransferId id = session.sendTo({"127.0.0.1", "", listening}, {file.string()}).front();
    ASSERT_TRUE(session.waitEnded(id, 10000));
    fs::path arrived;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         arrived.empty() && std::chrono::steady_clock::now() < deadline;) {
        if (fs::exists(inbox))
            for (const auto& entry : fs::recursive_directory_iterator(inbox))
                if (entry.path().filename() == "report.txt")
                    arrived = entry.path();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(test::readFile(arrived), "arrives in the new folder");

    SettingsChange elsewhere;
    elsewhere.port = listening + 1;
    EXPECT_TRUE(session.applySettings(elsewhere).portAtNextStart);
    EXPECT_EQ(options->port.load(), listening + 1);  // sends use it from now on
}

}  // namespace
}  // namespace velumo
