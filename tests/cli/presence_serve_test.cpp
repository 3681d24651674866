// velumo-cli serve answers presence messages on the product port.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "net/tcp_socket.h"
#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using namespace std::string_literals;

// Two separate connections to one running serve, first the short probe and then the text message,
// so serve must go on answering after the first has closed.
TEST(ServePresence, AliveProbeAndInfoMessageAreAnswered) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    test::TempDir home;
    const std::string runtime = home.str() + "/run";
    std::filesystem::create_directories(runtime);
    test::CliProcess serve({"serve"}, home.str(), {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();

    {
        TcpSocket probe;
        ASSERT_TRUE(probe.create());
        ASSERT_TRUE(probe.connect("127.0.0.1", 8683));
        // The s suffix keeps the final NUL in the string, making four bytes; a plain literal would
        // end after the third.
        const std::string alive = "_:1\0"s;
        ASSERT_EQ(probe.write(alive.data(), 4, 5), 4);
        unsigned char answer[4] = {};
        ASSERT_EQ(probe.read(answer, 4, 5), 4);
        // Puts the answer together with the lowest byte first, whatever the byte order of the
        // host: 70, 0, 0, 0 gives 70.
        EXPECT_EQ(answer[0] | answer[1] << 8 | answer[2] << 16 | answer[3] << 24, 70);
    }
    {
        // The own record answers an info message: "G:" first, the version,
        // and the final empty line.
        TcpSocket info;
        ASSERT_TRUE(info.create());
        ASSERT_TRUE(info.connect("127.0.0.1", 8683));
        const std::string message = "G:M_TEST\nN:tester\nS:1\nT:1\nV:1.70\n\n";
        ASSERT_EQ(info.write(message.data(), static_cast<int>(message.size()), 5), static_cast<int>(message.size()));
        std::string answer;
        char buf[2048];
        // TCP may deliver the answer in pieces, so reading goes on until the empty line. The size
        // test comes first because size() - 2 would wrap around on a shorter string.
        while (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\n\n") != 0) {
            const int n = info.readAvailable(buf, sizeof buf, 3);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<size_t>(n));
        }
        // rfind at position 0 is a test for a prefix; either form of the id is accepted.
        EXPECT_EQ(answer.rfind("G:M_", 0) == 0 || answer.rfind("G:X_", 0) == 0, true) << answer;
        EXPECT_NE(answer.find("\nV:1.70\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 2), "\n\n");
    }
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
}

}  // namespace
}  // namespace velumo
