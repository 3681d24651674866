// The host list of a running instance: created at the first start, and fed
// by host records that any process of the same user publishes on the pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "app/pipe_server.h"
#include "hosts/host_record.h"
#include "support/cli_process.h"
#include "support/host_items.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

// Checks how a running instance keeps its host list file, by publishing a record on its pipe and
// then watching the file from outside. The update happens in another process with no signal back
// to the test, so this helper polls every 50 ms until the marker text appears or the time is up.
// On a timeout it returns the last content read, so that the caller's assertions fail and print
// what was there. The second test takes the file away and expects the instance to run without the
// pipe.
std::string waitForFileContaining(const std::filesystem::path& p, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
        content = test::readFile(p);
        if (content.find(text) != std::string::npos)
            return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return content;
}

TEST(ServeHostList, PublishedRecordReachesTheHostListFile) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    const std::string runtime = home.str() + "/run";
    std::filesystem::create_directories(runtime);
    CliProcess serve({"serve"}, home.str(), {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_NE(serve.waitForLine("listening on port"), "") << serve.stderrText();

    const auto hostList = home.path() / ".config/velumo-cli/data/HostList.xml";
    ASSERT_NE(test::readFile(hostList).find("<dwHostId>1</dwHostId>"), std::string::npos);

    const HostRecord peer = test::makeHost("M_PEER_GUID", "同事的电脑", "10.9.8.7",
                                           {.source = kSourceContacted, .workGroup = "WORKGROUP", .version = test::kThisVersion});
    const HostRecordImage image = encodeRecord(peer);
    const PublishResult sent = publishUserRecord(runtime + "/velumo", "VELUMOT_pipe_changeuserlist", image,
                                                 kUserRecordTrailer, recordPublishRetry(kOptionsPublishAttempts));
    ASSERT_TRUE(sent.sent) << "error " << sent.lastError;

    const std::string content = waitForFileContaining(hostList, "M_PEER_GUID", 5000);
    EXPECT_NE(content.find("<cHostIp>10.9.8.7</cHostIp>"), std::string::npos) << content;
    EXPECT_NE(content.find("<dwHostId>2</dwHostId>"), std::string::npos) << content;

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
    // The pipes are gone with the instance.
    EXPECT_FALSE(std::filesystem::exists(runtime + "/velumo/VELUMOT_pipe_changeuserlist"));
}

TEST(ServeHostList, AnUnreadableHostListLeavesTransfersWorking) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    // A folder where the file should be: the list cannot be loaded or saved.
    std::filesystem::create_directories(home.path() / ".config/velumo-cli/data/HostList.xml/x");
    const std::string runtime = home.str() + "/run";
    std::filesystem::create_directories(runtime);
    CliProcess serve({"serve"}, home.str(), {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();
    // Without a usable list the pipe for changes is not offered, yet the listening line above
    // still appears and SIGINT still ends the process with 0.
    EXPECT_FALSE(std::filesystem::exists(runtime + "/velumo/VELUMOT_pipe_changeuserlist"));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait(5000), 0);
}

}  // namespace
}  // namespace velumo
