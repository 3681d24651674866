// The save folder of velumo-cli serve: always absolute, said at the start,
// and a folder that cannot take files is an error before anything listens.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::CliProcess;
using test::TempDir;

constexpr std::uint16_t kPort = 8683;

const char* const kSettings = ".config/velumo-cli/data/config.ini";

// A working folder of its own: whatever would land there relative to it
// shows.
class ServeSaveFolder : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work.path());
        previous = fs::current_path();
        fs::current_path(work.path());
    }
    void TearDown() override { fs::current_path(previous); }

    TempDir home;
    TempDir work;
    fs::path previous;
};

TEST_F(ServeSaveFolder, MissingEmptyUnreadableAndRelativeSettingsGiveAbsoluteFolders) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* what;
        const char* settings;  // nullptr: no settings file; "<folder>": a folder in its place
        std::string folder;    // below the home folder
    };
    const Case cases[] = {
        {"first run", nullptr, "Desktop/"},
        {"no savedir key", "[server]\nautorecv=2\n", "Desktop/"},
        {"empty savedir", "[server]\nsavedir=\n", "Desktop/"},
        {"unreadable settings", "<folder>", "Desktop/"},
        {"relative savedir", "[server]\nsavedir=Incoming\n", "Incoming/"},
        {"savedir below ~", "[server]\nsavedir=~/Files/in\n", "Files/in/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir caseHome;
        if (c.settings && std::string(c.settings) == "<folder>")
            fs::create_directories(caseHome.path() / kSettings);
        else if (c.settings)
            caseHome.write(kSettings, c.settings);
        CliProcess serve({"serve"}, caseHome.str());
        const std::string expected = caseHome.str() + "/" + c.folder;
        EXPECT_EQ(serve.waitForLine("saving to "), "saving to " + expected) << serve.stderrText();
        ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();
        EXPECT_TRUE(fs::is_directory(expected));

        const auto sent = test::sendFile(kPort, test::offer("C:\\x\\two.txt", "second"));
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        const std::string finished = "finished task " + std::to_string(sent.controlTaskId) + ": ";
        EXPECT_EQ(serve.waitForLine(finished), finished + expected + "two.txt");
        EXPECT_EQ(test::readFile(expected + "two.txt"), "second");
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.wait(5000), 0);
    }
    EXPECT_TRUE(fs::is_empty(work.path())) << "something landed in the working folder";
}

TEST_F(ServeSaveFolder, AFolderThatCannotBeMadeOrWrittenEndsServeAtOnce) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    home.write("plain-file", "x");
    // Root writes wherever the mode bits say no; below a file or in /proc
    // nobody can make a folder.
    const std::string cases[] = {home.str() + "/plain-file/in", "/proc/velumo-save"};
    for (const std::string& folder : cases) {
        SCOPED_TRACE(folder);
        home.write(kSettings, "[server]\nsavedir=" + folder + "\n");
        CliProcess serve({"serve"}, home.str());
        EXPECT_EQ(serve.wait(5000), 1);
        const std::string err = serve.stderrText();
        EXPECT_NE(err.find("the save folder " + folder + "/ cannot be created or written"), std::string::npos) << err;
        EXPECT_NE(err.find("savedir"), std::string::npos) << err;
        for (const std::string& line : serve.lines())
            EXPECT_EQ(line.find("listening"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace velumo
