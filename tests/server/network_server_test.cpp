// The start order of the server thread against a front end that stops it.
#include "server/network_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

// A front end that quits right after starting the server thread may stop it
// before run() has got to discovery: run() must then end at once, and
// discovery must not start behind the stop's back.
TEST(NetworkServer, AStopBeforeRunKeepsDiscoveryFromStarting) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.str() + "/home"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.str() + "/home/.config"};
    test::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.str() + "/run"};
    std::filesystem::create_directories(dir.path() / "run");
    SettingsStore options(dir.str() + "/opt/velumo/velumo");
    options.port = 0;
    NetworkServer server(options);
    server.stop();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.run({}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(server.discovery().started());
}

}  // namespace
}  // namespace velumo
