/*
 * Runs real sh scripts through runChild and checks what comes back: start, exit code, collected
 * output and time limit. The fixture writes each script into a temporary folder and returns its
 * path, which becomes the first argument of the child. The timing tests measure elapsed time too,
 * because a correct result that arrives late is also a failure. The last test covers findProgram,
 * which looks a name up in a colon-separated list of folders.
 */
#include "platform/child_process.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace velumo {
namespace {

using test::TempDir;

class ChildProcess : public ::testing::Test {
protected:
    // A program of sh commands in the temporary folder.
    std::string program(const std::string& name, const std::string& body) {
        // The script needs its execute bit before it can be run by path, hence the chmod after the
        // write.
        const std::filesystem::path p = dir.write("bin/" + name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p.string();
    }
    TempDir dir;
};

TEST_F(ChildProcess, ArgumentsArriveVerbatimWithoutAShell) {
    // printf repeats its format for each argument, so the brackets show where one ends, and an
    // empty one prints as [].
    const std::string echo = program("echo-args", "printf '[%s]' \"$@\"");
    const std::string marker = dir.str() + "/pwned";
    const ChildResult r = runChild({echo, "a b", "$(touch " + marker + ")", "*", "it's", ""});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "[a b][$(touch " + marker + ")][*][it's][]");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ChildProcess, ExitCodeAndBothOutputStreams) {
    const ChildResult r = runChild({program("fail", "echo out; echo err >&2; exit 7")});
    EXPECT_EQ(r.exitCode, 7);
    // Only the presence of both texts is checked, which leaves their order in the shared output
    // open.
    EXPECT_NE(r.output.find("out"), std::string::npos);
    EXPECT_NE(r.output.find("err"), std::string::npos);
}

TEST_F(ChildProcess, EnvironmentOverrideReplacesTheInheritedValue) {
    test::ScopedEnv lang("LC_ALL", "fr_FR.UTF-8");
    ChildOptions o;
    o.env = {{"LC_ALL", "C"}};
    const ChildResult r = runChild({program("env", "env | grep '^LC_ALL='")}, o);
    EXPECT_EQ(r.output, "LC_ALL=C\n");
}

TEST_F(ChildProcess, StdinIsEmptyUnlessInherited) {
    // cat would wait for a terminal forever.
    ChildOptions o;
    o.timeoutMs = 5000;
    const ChildResult r = runChild({program("cat", "cat; echo end")}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.output, "end\n");
}

TEST_F(ChildProcess, TimeLimitKillsTheChild) {
    ChildOptions o;
    o.timeoutMs = 200;
    const auto start = std::chrono::steady_clock::now();
    // With exec the sleep takes the place of the shell, so the killed process is the sleeper
    // itself and no grandchild is left.
    const ChildResult r = runChild({program("hang", "exec sleep 20")}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ChildProcess, AGrandchildHoldingTheOutputDoesNotKeepUsWaiting) {
    ChildOptions o;
    o.timeoutMs = 10000;
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output and holds it open for 20 seconds. Reading until end
    // of file would therefore hit the 10 second limit, although the script itself exits at once
    // with 3.
    const ChildResult r = runChild({program("daemonish", "sleep 20 & echo done; exit 3")}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ChildProcess, MissingProgramIsNotStarted) {
    EXPECT_FALSE(runChild({dir.str() + "/nothing-here"}).started);
    EXPECT_FALSE(runChild({}).started);
}

TEST_F(ChildProcess, FindProgramSearchesOnlyAbsoluteFoldersForExecutables) {
    const std::string tool = program("tool", "exit 0");
    // The same name without an execute bit comes first in the search below and must be passed
    // over.
    dir.write("plain/tool", "not executable");
    const std::string bin = dir.str() + "/bin";
    const std::string plain = dir.str() + "/plain";
    EXPECT_EQ(findProgram("tool", plain + ":" + bin), tool);
    EXPECT_EQ(findProgram("tool", plain), "");
    // Empty and relative entries would mean the working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    // From inside bin, an empty entry or "." would find the tool if it were searched.
    std::filesystem::current_path(bin);
    EXPECT_EQ(findProgram("tool", ":.:bin"), "");
    EXPECT_EQ(findProgram(tool, ""), tool);
    EXPECT_EQ(findProgram(plain + "/tool", bin), "");
    EXPECT_EQ(findProgram("", bin), "");
    // The working folder belongs to the whole process, so it is put back for later tests.
    std::filesystem::current_path(before);
}

}  // namespace
}  // namespace velumo
