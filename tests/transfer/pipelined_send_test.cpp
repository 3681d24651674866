// A sender that writes later commands together with their records, without
// waiting for each echo: its bytes must be exactly those of a sender that
// waits for every answer, the first command of a connection must still wait,
// and an error answered to an earlier command must still be reported as that
// step's failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_receiver.h"
#include "support/temp_dir.h"
#include "transfer/outgoing_send.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

using test::FakeReceiver;
using test::FakeReceiverScript;
using test::ReceivedConnection;
using test::TempDir;
using Codes = std::vector<std::int32_t>;

constexpr int kControlTimeout = 2;

std::string content(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Times that reading the file leaves alone (access after the change and the
// modification, and not old), so that two sends describe it alike.
void pinTimes(const std::string& path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {{now.tv_sec + 3600, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Outcome {
    std::vector<ReceivedConnection> connections;  // those that carried a byte
    std::size_t silent = 0;                       // connections opened early and never used
    std::string message;
    ErrorLevel errorLevel = ErrorLevel::kNone;
};

Outcome sendTo(const FakeReceiverScript& script, const std::string& path, bool pipelining) {
    FakeReceiver fake(script);
    const auto client = makeOutgoing(path, "127.0.0.1", "peer", fake.port(), kControlTimeout);
    client->setPipelining(pipelining);
    client->start();
    EXPECT_TRUE(client->waitEnded(10000));
    EXPECT_TRUE(fake.waitForEnded(fake.connections().size()));
    Outcome out{{}, 0, client->task().message.get(), client->task().errorLevel.load()};
    for (ReceivedConnection& c : fake.connections()) {
        if (c.silent())
            ++out.silent;
        else
            out.connections.push_back(std::move(c));
    }
    return out;
}

class PipelinedSend : public ::testing::Test {
protected:
    TempDir dir;

    std::string file(const std::string& relative, std::size_t size, std::uint32_t seed = 1) {
        const std::string path = dir.write(relative, content(size, seed)).string();
        pinTimes(path);
        return path;
    }
};

TEST_F(PipelinedSend, BytesAreThoseOfTheSenderThatWaits) {
    auto script = [](FakeReceiverScript::Stored stored, std::uint64_t storedBytes = 0) {
        FakeReceiverScript s;
        s.stored = stored;
        s.storedBytes = storedBytes;
        return s;
    };
    file("folder/a.bin", 3 * kChunkSize + 17, 2);
    file("folder/b.bin", 1, 3);
    file("folder/sub/c.bin", 70000, 4);
    pinTimes(dir.path() / "folder/sub");
    pinTimes(dir.path() / "folder");
    const struct {
        const char* name;
        std::string path;
        FakeReceiverScript script;
        std::size_t connections;
        std::size_t silent;  // opened early, unused
    } cases[] = {
        {"fresh file", file("fresh.bin", 5 * kChunkSize + 3), {}, 2, 0},
        {"resumed file", file("resumed.bin", 6 * kChunkSize, 5),
         script(FakeReceiverScript::Stored::kPart, 2 * kChunkSize + 9), 2, 0},
        // The data connection was opened before the answer said so.
        {"file already held", file("held.bin", 5000, 6), script(FakeReceiverScript::Stored::kWholeFile), 1, 1},
        {"empty file", file("empty.bin", 0), {}, 1, 0},
        // The folder and two per file (the capability question, answered
        // 0, aside); each file's connections opened early are used.
        {"folder in two levels", (dir.path() / "folder").string(), {}, 7, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome strict = sendTo(k.script, k.path, false);
        const Outcome pipelined = sendTo(k.script, k.path, true);
        EXPECT_TRUE(strict.message.empty()) << strict.message;
        EXPECT_TRUE(pipelined.message.empty()) << pipelined.message;
        ASSERT_EQ(strict.connections.size(), k.connections);
        ASSERT_EQ(pipelined.connections.size(), k.connections);
        EXPECT_EQ(strict.silent, k.silent);
        EXPECT_EQ(pipelined.silent, k.silent);
        int ahead = 0;
        for (std::size_t i = 0; i < k.connections; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            const ReceivedConnection& s = strict.connections[i];
            const ReceivedConnection& p = pipelined.connections[i];
            EXPECT_EQ(p.codes, s.codes);
            EXPECT_TRUE(p.wire == s.wire) << p.wire.size() << " bytes against " << s.wire.size() << ", first difference at "
                                          << std::mismatch(p.wire.begin(), p.wire.end(), s.wire.begin(), s.wire.end()).first - p.wire.begin();
            EXPECT_TRUE(p.data == s.data) << p.data.size() << " data bytes against " << s.data.size();
            EXPECT_FALSE(s.sentBeforeFirstEcho);
            EXPECT_FALSE(p.sentBeforeFirstEcho);
            EXPECT_EQ(s.answersWithBytesAhead, 0);
            ahead += p.answersWithBytesAhead;
        }
        // The pipelined sender did not wait where it need not.
        EXPECT_GT(ahead, 0);
    }
}

// The receiver fails the first of the commands that went out together and
// closes with the later ones unread, which resets the connection: the
// failure is that step's, and nothing claims the file arrived.
TEST_F(PipelinedSend, ErrorToTheFirstOfCommandsSentTogetherIsThatStepsFailure) {
    auto script = [](auto change) {
        FakeReceiverScript s;
        s.closeAtEnd = true;
        change(s);
        return s;
    };
    const struct {
        const char* name;
        FakeReceiverScript script;
        std::string message;
        Codes controlCodes;
    } cases[] = {
        {"control handshake refused, file info sent with it",
         script([](auto& s) { s.refuseHandshakeKind = kControlConnection; }),
         send_text::kControlHandshake,
         {2}},
        {"data handshake refused, file info and block header sent with it",
         script([](auto& s) { s.refuseHandshakeKind = kDataConnection; }),
         send_text::kDataHandshake,
         {2, 3, 6}},
        {"bad echo of 4, block header sent with it", script([](auto& s) { s.badEchoFor = 4; }), send_text::kDataFileInfo, {2, 3, 6}},
        {"bad echo of 3", script([](auto& s) { s.badEchoFor = 3; }), send_text::kControlFileInfo, {2, 3}},
        {"bad echo of 1", script([](auto& s) { s.badEchoFor = 1; }), send_text::kBlockRequest, {2, 3, 6}},
    };
    const std::string path = file("one.bin", 40 * kChunkSize);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome o = sendTo(k.script, path, true);
        EXPECT_EQ(o.message, k.message);
        EXPECT_EQ(o.errorLevel, ErrorLevel::kFailed);
        ASSERT_FALSE(o.connections.empty());
        EXPECT_EQ(o.connections[0].codes, k.controlCodes);
        for (const ReceivedConnection& c : o.connections)
            EXPECT_TRUE(c.data.empty()) << "file bytes went out after a failed step";
    }
}

}  // namespace
}  // namespace velumo
