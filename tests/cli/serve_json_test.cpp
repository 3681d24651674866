// velumo-cli serve --json: one JSON object per event line, for scripts.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

// Runs a real transfer between two processes with separate homes and reads the receiving side's
// output as JSON. Lines are found by a quoted event word, then parsed, and the task number ties
// the finished event to the incoming one. This helper uses EXPECT because ASSERT cannot be used in
// a function that returns a value; a bad line is reported and the test goes on.
Json::Value parse(const std::string& line) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << line << errors;
    return value;
}

TEST(ServeJson, TransferEventsAreJsonObjects) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir serverHome, clientHome;
    const std::filesystem::path save = serverHome.path() / "incoming";
    // The settings must be in place before serve starts.
    serverHome.write(".config/velumo-cli/data/config.ini", "[server]\nsavedir=" + save.string() + "/\n");
    // Quotes and non-ASCII letters in the name make the test depend on correct escaping: a name
    // pasted raw between quotes would break the JSON.
    const auto file = clientHome.write("报告 \"终稿\".txt", "hello, json");

    CliProcess serve({"serve", "--json"}, serverHome.str(), {"XDG_RUNTIME_DIR=" + serverHome.str()});
    const std::string listening = serve.waitForLine("\"listening\"");
    ASSERT_NE(listening, "") << serve.stderrText();
    EXPECT_EQ(parse(listening)["port"].asInt(), 8683);

    CliProcess send({"send", "127.0.0.1", file.string()}, clientHome.str());
    ASSERT_EQ(send.wait(20000), 0) << send.stderrText();

    const Json::Value incoming = parse(serve.waitForLine("\"incoming\""));
    EXPECT_EQ(incoming["peer"].asString(), "127.0.0.1");
    EXPECT_EQ(incoming["name"].asString(), "报告 \"终稿\".txt");
    const Json::Value finished = parse(serve.waitForLine("\"finished\""));
    EXPECT_EQ(finished["task"].asInt(), incoming["task"].asInt());
    // The path is taken from the event itself, so it must be usable as printed.
    EXPECT_EQ(test::readFile(finished["path"].asString()), "hello, json");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
    // Only after the process has exited is the last line sure to be the final event.
    EXPECT_EQ(parse(serve.lines().back())["event"].asString(), "stopped");
}

}  // namespace
}  // namespace velumo
