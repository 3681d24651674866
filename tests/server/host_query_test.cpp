// The host query of a running instance: what it lists of its table, how a
// host travels as one pipe message, and a whole answer through the pipe.
#include "server/host_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hosts/host_table.h"
#include "support/host_items.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

// Follows a host list from the table to a client. knownHosts turns the table into KnownHost
// values, encodeKnownHost and decodeKnownHost carry one of them as a message, and
// askRunningInstance fetches them all from a HostQueryService started on the same folder. The
// service is built over the fixture's own table, so a test can compare the answer with knownHosts
// directly. A client gets an answer only between start and stop.
HostItem record(const std::string& guid, const std::string& name, const std::string& ip, std::uint8_t online,
                test::HostVersion version = test::kThisVersion) {
    return test::makeHost(guid, name, ip, {.online = online, .source = kSourceContacted, .version = version});
}

class HostQuery : public ::testing::Test {
protected:
    HostQuery() {
        folder = dir.str() + "/velumo";
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        own = test::makeOwnHost("own", "me");
        own.dwHostId = kOwnHostId;
        table.setOwnItem(&own);
    }
    // Gives back the table's own item, not the record passed in, because remove needs that one.
    HostItem* put(HostItem r) { return table.upsert(r).item; }

    test::TempDir dir;
    std::string folder;
    HostTable table;
    HostItem own;
};

// The removed host and the record without identity, name and address leave no entry. A host that
// is offline stays in the list, and one without a version has an empty text there.
TEST_F(HostQuery, ListsEveryOtherHostWithItsStateAndVersion) {
    put(record("g1", "甲", "10.0.0.2", 1));
    put(record("g2", "乙", "10.0.0.3", 0, {}));
    HostItem* gone = put(record("g3", "gone", "10.0.0.4", 1));
    table.remove(gone);
    put(record("", "", "", 0));
    const std::vector<KnownHost> hosts = knownHosts(table);
    EXPECT_EQ(hosts, (std::vector<KnownHost>{{"甲", "10.0.0.2", true, "1.70"}, {"乙", "10.0.0.3", false, ""}}));
}

TEST_F(HostQuery, AHostSurvivesItsMessageAndBrokenMessagesAreRefused) {
    for (const KnownHost& h : {KnownHost{"a\tb|c \"d\"", "10.1.2.3", true, "1.70"}, KnownHost{"", "", false, ""},
                               KnownHost{"局域网的名字", "192.168.0.1", false, "2.5"}})
        EXPECT_EQ(decodeKnownHost(encodeKnownHost(h)), h) << h.name;
    // A NUL inside a text would shift the fields: the text ends there.
    EXPECT_EQ(decodeKnownHost(encodeKnownHost({std::string("x\0y", 3), "1.2.3.4", true, "1.70"}))->name, "x");
    // Refused are an empty message, a lone name, an online flag of 2, a field after the version
    // and a message that ends at the flag. The lengths are given because a NUL would end the
    // literal, and the literals are split before a digit because "\02" would be read as one octal
    // escape.
    for (const std::string broken : {std::string(), std::string("name"), std::string("n\0a\0"
                                                                                     "2\0v",
                                                                                     7),
                                     std::string("n\0a\0"
                                                 "1\0v\0extra",
                                                 11),
                                     std::string("n\0a\0"
                                                 "1",
                                                 5)})
        EXPECT_EQ(decodeKnownHost(broken), std::nullopt) << broken.size();
}

TEST_F(HostQuery, AClientGetsTheWholeTableAndNothingWithoutAnInstance) {
    EXPECT_EQ(askRunningInstance(folder, 500), std::nullopt);
    // More hosts than one message holds, each as it is in the table.
    for (int i = 0; i < 300; ++i)
        put(record("guid-" + std::to_string(1000 + i), "host " + std::to_string(i),
                   "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), i % 2));
    HostQueryService service(table);
    ASSERT_TRUE(service.start(folder));
    // A second start is refused and leaves the running service answering, as the rounds below
    // show.
    EXPECT_FALSE(service.start(folder));
    // Asked twice, since one answer must not use up the service.
    for (int round = 0; round < 2; ++round) {
        const std::optional<std::vector<KnownHost>> hosts = askRunningInstance(folder);
        ASSERT_TRUE(hosts);
        EXPECT_EQ(*hosts, knownHosts(table));
        EXPECT_EQ(hosts->size(), 300u);
    }
    service.stop();
    EXPECT_EQ(askRunningInstance(folder, 500), std::nullopt);
}

TEST_F(HostQuery, AnEmptyTableIsAnAnswerToo) {
    HostQueryService service(table);
    ASSERT_TRUE(service.start(folder));
    const std::optional<std::vector<KnownHost>> hosts = askRunningInstance(folder);
    // An empty list is told apart from nullopt, which means that no instance answered.
    ASSERT_TRUE(hosts);
    EXPECT_TRUE(hosts->empty());
}

}  // namespace
}  // namespace velumo
