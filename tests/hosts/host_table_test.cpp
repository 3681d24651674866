#include "hosts/host_table.h"
#include "support/host_items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velumo {
namespace {

HostItem host(const std::string& guid, const std::string& ip, std::uint8_t online = 1,
              std::uint8_t source = kSourceContacted) {
    return test::makeHost(guid, "name-" + guid, ip, {.online = online, .source = source});
}

class HostTableTest : public ::testing::Test {
protected:
    HostTableTest() {
        own = test::makeOwnHost("M_OWN", "", {.changeCount = 7, .eGuid = "E_OWN"});
        table.setOwnItem(&own);
    }

    // Takes the record by value, so what upsert() writes back is lost. Tests that check the
    // written-back id, address or flags call table.upsert() with their own variable.
    HostTable::UpsertResult put(HostItem r) { return table.upsert(r); }

    // cGuids in walk order.
    std::vector<std::string> walk(CursorMode mode, HostTable::OwnHost own) {
        std::vector<std::string> seen;
        table.cursorReset(mode);
        while (auto item = table.cursorNextCopy(mode, own))
            seen.push_back(item->cGuid);
        return seen;
    }

    HostItem own;
    HostTable table;
};

TEST_F(HostTableTest, NewHostsGetIdsInOrderOfFirstAppearanceAndTheOwnHostOne) {
    EXPECT_EQ(put(host("M_A", "10.0.0.1")).item->dwHostId, 2u);
    EXPECT_EQ(put(host("M_B", "10.0.0.2")).item->dwHostId, 3u);
    // The own host gets id 1 although two hosts came before it, and it uses up no number from the
    // others' sequence: M_C still follows with 4.
    HostItem ownCopy = own;
    EXPECT_EQ(put(ownCopy).item->dwHostId, 1u);
    EXPECT_EQ(put(host("M_C", "10.0.0.3")).item->dwHostId, 4u);

    // Seen again: same item, same id, not new.
    HostItem again = host("M_A", "10.0.0.1");
    auto r = table.upsert(again);
    EXPECT_FALSE(r.isNew);
    EXPECT_EQ(r.item->dwHostId, 2u);

    // An id is never handed out twice, even after its host left.
    table.remove(table.findByKey("M_B"));
    auto back = put(host("M_B", "10.0.0.2"));
    EXPECT_TRUE(back.isNew);
    EXPECT_EQ(back.item->dwHostId, 5u);
    EXPECT_EQ(table.total(), 4);
}

TEST_F(HostTableTest, NewItemCopiesTheWholeItem) {
    HostItem r = host("M_A", "10.0.0.1");
    r.cNiCheng = "nick";
    r.cMultiAddr = "10.0.0.1;10.0.1.1;";
    r.bMultiAddr = 1;
    auto result = table.upsert(r);
    ASSERT_TRUE(result.isNew);
    EXPECT_EQ(r.dwHostId, 2u);  // written back to the caller's record
    // The comparison covers the id as well, which works because upsert() has already written it
    // into r.
    EXPECT_EQ(table.copyOf(result.item), r);
}

TEST_F(HostTableTest, KnownIdentityAtANewAddressMoves) {
    HostItem* item = put(host("M_A", "10.0.0.1")).item;
    put(host("M_B", "10.0.0.2"));

    auto moved = put(host("M_A", "10.0.0.9"));
    EXPECT_EQ(moved.item, item);
    EXPECT_FALSE(moved.isNew);
    EXPECT_EQ(table.findByAddress("10.0.0.9"), item);
    // The old address must stop leading to the item, or a later newcomer there would take over a
    // host that has moved away.
    EXPECT_EQ(table.findByAddress("10.0.0.1"), nullptr);
    EXPECT_FALSE(table.isKnown(std::string_view("10.0.0.1"), std::nullopt));
    EXPECT_EQ(table.findByKey("M_B"), table.findByAddress("10.0.0.2"));
    EXPECT_EQ(item->dwHostId, 2u);
}

// With an unknown identity, the address decides: the item and its id stay, and the key changes
// from M_A to M_Z. The old key has to disappear, or one item would answer to two identities.
TEST_F(HostTableTest, NewIdentityAtAKnownAddressTakesTheItemOver) {
    HostItem* item = put(host("M_A", "10.0.0.1")).item;

    HostItem newcomer = host("M_Z", "10.0.0.1");
    auto r = table.upsert(newcomer);
    EXPECT_EQ(r.item, item);
    EXPECT_FALSE(r.isNew);
    EXPECT_EQ(newcomer.dwHostId, 2u);
    EXPECT_EQ(table.findByKey("M_Z"), item);
    EXPECT_EQ(table.findByKey("M_A"), nullptr);
    EXPECT_FALSE(table.isKnown(std::nullopt, std::string_view("M_A")));
    EXPECT_TRUE(table.isKnown(std::nullopt, std::string_view("M_Z")));
    // The address still leads to the host that is there.
    EXPECT_EQ(table.findByAddress("10.0.0.1"), item);
    EXPECT_EQ(item->bRemoved, 0);
    EXPECT_EQ(table.total(), 1);

    // The old identity coming back is a new host.
    EXPECT_EQ(put(host("M_A", "10.0.0.5")).item->dwHostId, 3u);
}

TEST_F(HostTableTest, KnownIdentityAtAnotherHostsAddressSetsThatHostAside) {
    HostItem* a = put(host("M_A", "10.0.0.1")).item;
    HostItem* b = put(host("M_B", "10.0.0.2")).item;

    auto r = put(host("M_A", "10.0.0.2"));
    EXPECT_EQ(r.item, a);
    EXPECT_EQ(table.findByAddress("10.0.0.2"), a);
    EXPECT_EQ(table.findByAddress("10.0.0.1"), nullptr);
    EXPECT_EQ(table.findByKey("M_B"), nullptr);
    // b is no longer reachable through the table, yet the pointer can still be read: items set
    // aside are not freed at once.
    EXPECT_EQ(b->bRemoved, 1);
    EXPECT_EQ(b->bState, kHostStateRemoved);
    EXPECT_EQ(table.total(), 1);

    // A newcomer at A's old address is a new host, not a takeover of A.
    auto c = put(host("M_C", "10.0.0.1"));
    EXPECT_TRUE(c.isNew);
    EXPECT_EQ(table.findByKey("M_A"), a);
}

// A record that only repeats what the file said (nSource exactly 2) does not
// move a host that is online and in contact.
TEST_F(HostTableTest, HearsayRecordMovesOnlyHostsNotInContact) {
    struct Case {
        std::uint8_t recordSource;
        std::uint8_t storedSource;
        std::uint8_t storedOnline;
        bool moves;
    };
    // The source test is for an exact value, not a bit: kSourceDefault alone is held back, but
    // kSourceDefault | kSourceFile moves the host. The stored side is a bit test, since
    // kSourceContacted combined with kSourceFile still counts as contact. A stored host that is
    // offline can be moved by hearsay.
    const Case cases[] = {
        {kSourceDefault, kSourceContacted, 1, false},
        {kSourceDefault, kSourceReached, 1, false},
        {kSourceDefault, kSourceContacted | kSourceFile, 1, false},
        {kSourceDefault, kSourceFile, 1, true},
        {kSourceDefault, kSourceContacted, 0, true},
        {kSourceDefault | kSourceFile, kSourceContacted, 1, true},
        {kSourceContacted, kSourceContacted, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.recordSource) << " over " << int(c.storedSource)
                                        << " online " << int(c.storedOnline));
        HostTable t;
        HostItem* item = [&] {
            HostItem r = host("M_A", "10.0.0.1", c.storedOnline, c.storedSource);
            return t.upsert(r).item;
        }();
        HostItem r = host("M_A", "10.0.0.9", 1, c.recordSource);
        EXPECT_EQ(t.upsert(r).item, item);
        // The item is found either way, by its identity. What differs is whether the address index
        // follows, so both the new and the old address are checked.
        EXPECT_EQ(t.findByAddress("10.0.0.9") == item, c.moves);
        EXPECT_EQ(t.findByAddress("10.0.0.1") == item, !c.moves);
    }
}

// A host that shares either identity part with the own host is the own host
// and stays where it is.
TEST_F(HostTableTest, OwnHostKeepsItsAddress) {
    struct Case {
        const char* guid;
        const char* eguid;
        bool own;
    };
    // One matching part is enough, so a host whose guid or eGuid has changed is still recognised
    // as the own one. The last row shares neither part and moves normally.
    const Case cases[] = {
        {"M_OWN", "E_OWN", true},
        {"M_OLD", "E_OWN", true},
        {"M_OWN", "E_NEW", true},
        {"M_OTHER", "E_OTHER", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.guid << "__" << c.eguid);
        HostTable t;
        t.setOwnItem(&own);
        HostItem first = host(c.guid, "10.0.0.1");
        first.eGuid = c.eguid;
        HostItem* stored = t.upsert(first).item;

        HostItem r = first;
        r.cHostIp = "192.168.1.5";
        EXPECT_EQ(t.upsert(r).item, stored);
        // For the own host, upsert() puts the stored address back into the caller's record, so the
        // record and the index agree afterwards.
        EXPECT_EQ(r.cHostIp, c.own ? "10.0.0.1" : "192.168.1.5");
        EXPECT_EQ(t.findInAddressIndex("192.168.1.5") == stored, !c.own);
        EXPECT_EQ(t.findInAddressIndex("10.0.0.1") == stored, c.own);
    }
}

TEST_F(HostTableTest, EmptySecondIdentityPartDoesNotMakeEveryHostTheOwnOne) {
    HostItem plainOwn = test::makeOwnHost("M_SELF", "");
    HostTable t;
    t.setOwnItem(&plainOwn);
    HostItem first = host("M_A", "10.0.0.1");
    HostItem* a = t.upsert(first).item;
    HostItem moved = host("M_A", "10.0.0.2");
    t.upsert(moved);
    EXPECT_EQ(moved.cHostIp, "10.0.0.2");
    EXPECT_EQ(t.findByAddress("10.0.0.2"), a);
}

TEST_F(HostTableTest, OfflineRecordsLoseTheFlagsOfOnlineHosts) {
    struct Case {
        std::uint8_t online;
        std::uint8_t flags;
        std::uint8_t stored;
    };
    // Bits 5 to 7 are cleared when bOnlineFlag is 0: 0xFF & 0x1F gives 0x1F, and the low bit
    // beside kHostFlagSL survives. Any non-zero online value, such as 2, keeps the flags.
    const Case cases[] = {
        {0, 0xFF, 0x1F},
        {0, kHostFlagSM, 0},
        {0, kHostFlagSL | 0x01, 0x01},
        {1, 0xFF, 0xFF},
        {2, kHostFlagCN, kHostFlagCN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "online " << int(c.online) << " flags " << int(c.flags));
        HostTable t;
        HostItem r = host("M_A", "10.0.0.1", c.online);
        r.bFlags = c.flags;
        HostItem* item = t.upsert(r).item;
        EXPECT_EQ(item->bFlags, c.stored);
        EXPECT_EQ(r.bFlags, c.stored);  // the caller's record is what gets compared later
    }
}

TEST_F(HostTableTest, OwnAddressTextFindsTheOwnItem) {
    HostItem ownCopy = own;
    HostItem* stored = put(ownCopy).item;
    HostItem* other = put(host("M_A", "10.0.0.1")).item;

    // The two lookups return different objects. findByAddress() answers this text with the item
    // given to setOwnItem(), while findInAddressIndex() returns the stored copy.
    EXPECT_EQ(table.findByAddress("127.0.0.1"), &own);
    EXPECT_EQ(table.findInAddressIndex("127.0.0.1"), stored);
    EXPECT_EQ(table.findByAddress("10.0.0.1"), other);
    // The match is on the whole text: a longer address or a trailing space is not the own address.
    EXPECT_EQ(table.findByAddress("127.0.0.10"), nullptr);
    EXPECT_EQ(table.findByAddress("127.0.0.1 "), nullptr);

    EXPECT_EQ(table.storedCounter("127.0.0.1"), 7);
    other->bChangeCount = 42;
    EXPECT_EQ(table.storedCounter("10.0.0.1"), 42);
    // An unknown address gives 0, the same result as a host whose counter is 0.
    EXPECT_EQ(table.storedCounter("10.0.0.99"), 0);
}

TEST_F(HostTableTest, RemovedItemIsMarkedSetAsideAndStillReadable) {
    HostItem* a = put(host("M_A", "10.0.0.1")).item;
    put(host("M_B", "10.0.0.2"));
    ASSERT_EQ(table.total(), 2);
    ASSERT_EQ(table.online(), 2);

    table.remove(a);
    EXPECT_EQ(table.findByKey("M_A"), nullptr);
    EXPECT_EQ(table.findByAddress("10.0.0.1"), nullptr);
    EXPECT_FALSE(table.isKnown(std::string_view("10.0.0.1"), std::string_view("M_A")));
    EXPECT_EQ(a->bRemoved, 1);
    EXPECT_EQ(a->bState, kHostStateRemoved);
    EXPECT_EQ(a->cHostName, "name-M_A");
    EXPECT_EQ(table.total(), 1);
    EXPECT_EQ(table.online(), 1);
    EXPECT_EQ(walk(CursorMode::All, HostTable::OwnHost::kIncluded), (std::vector<std::string>{"M_B"}));
}

TEST_F(HostTableTest, IsKnownByAddressOrIdentity) {
    put(host("M_A", "10.0.0.1"));
    EXPECT_TRUE(table.isKnown(std::string_view("10.0.0.1"), std::nullopt));
    EXPECT_TRUE(table.isKnown(std::nullopt, std::string_view("M_A")));
    EXPECT_TRUE(table.isKnown(std::string_view("10.9.9.9"), std::string_view("M_A")));
    EXPECT_TRUE(table.isKnown(std::string_view("10.0.0.1"), std::string_view("M_X")));
    // Either part is enough for a match, but at least one must be given and found. An absent part
    // is skipped.
    EXPECT_FALSE(table.isKnown(std::string_view("10.9.9.9"), std::string_view("M_X")));
    EXPECT_FALSE(table.isKnown(std::nullopt, std::nullopt));
}

TEST_F(HostTableTest, RecordsWithoutAnAddressStaySeparate) {
    HostItem* a = put(host("M_A", "")).item;
    HostItem* b = put(host("M_B", "")).item;
    EXPECT_NE(a, b);
    EXPECT_EQ(table.total(), 2);
    // The empty text is never entered in the address index. If it were, M_B would arrive at a
    // known address and take over M_A's item.
    EXPECT_EQ(table.findInAddressIndex(""), nullptr);

    // An address-less record of a known host leaves its address alone.
    HostItem* c = put(host("M_C", "10.0.0.3")).item;
    put(host("M_C", ""));
    EXPECT_EQ(table.findByAddress("10.0.0.3"), c);
}

TEST_F(HostTableTest, CursorModesSelectByOnlineStateAndOwnHost) {
    EXPECT_FALSE(table.cursorReset(CursorMode::All));
    HostItem ownCopy = own;
    put(ownCopy);
    put(host("M_C", "10.0.0.3", 1));
    put(host("M_A", "10.0.0.1", 1));
    put(host("M_B", "10.0.0.2", 0));
    put(host("M_D", "10.0.0.4", 2));
    put(host("M_E", "10.0.0.5", 1));
    table.remove(table.findByKey("M_E"));
    EXPECT_TRUE(table.cursorReset(CursorMode::All));

    using V = std::vector<std::string>;
    EXPECT_EQ(walk(CursorMode::Online, HostTable::OwnHost::kSkipped), (V{"M_A", "M_C", "M_D"}));
    EXPECT_EQ(walk(CursorMode::Online, HostTable::OwnHost::kIncluded), (V{"M_A", "M_C", "M_D", "M_OWN"}));
    EXPECT_EQ(walk(CursorMode::NotOnline, HostTable::OwnHost::kSkipped), (V{"M_B", "M_D"}));
    EXPECT_EQ(walk(CursorMode::All, HostTable::OwnHost::kSkipped), (V{"M_A", "M_B", "M_C", "M_D", "M_OWN"}));

    // The own item offline is not listed even when asked for.
    table.findByKey(identityKey(own))->bOnlineFlag = 0;
    EXPECT_EQ(walk(CursorMode::Online, HostTable::OwnHost::kIncluded), (V{"M_A", "M_C", "M_D"}));
}

TEST_F(HostTableTest, CursorStaysAtTheEndUntilReset) {
    put(host("M_A", "10.0.0.1"));
    table.cursorReset(CursorMode::Online);
    HostItem* first = table.cursorNext(CursorMode::Online, HostTable::OwnHost::kSkipped);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(table.cursorNext(CursorMode::Online, HostTable::OwnHost::kSkipped), nullptr);
    put(host("M_B", "10.0.0.2"));
    EXPECT_EQ(table.cursorNext(CursorMode::Online, HostTable::OwnHost::kSkipped), nullptr);
    table.cursorReset(CursorMode::Online);
    EXPECT_EQ(table.cursorNext(CursorMode::Online, HostTable::OwnHost::kSkipped), first);
}

TEST_F(HostTableTest, CursorsBelongToTheirThreadAndMode) {
    for (const char* g : {"M_A", "M_B", "M_C"})
        put(host(g, std::string("10.0.0.") + g[2]));
    table.cursorReset(CursorMode::Online);
    table.cursorReset(CursorMode::All);
    EXPECT_EQ(table.cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kSkipped)->cGuid, "M_A");
    EXPECT_EQ(table.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kSkipped)->cGuid, "M_A");
    EXPECT_EQ(table.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kSkipped)->cGuid, "M_B");

    std::vector<std::string> other;
    std::thread([&] {
        // A fresh thread starts before the first entry even without a reset.
        while (auto item = table.cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kSkipped))
            other.push_back(item->cGuid);
    }).join();
    EXPECT_EQ(other, (std::vector<std::string>{"M_A", "M_B", "M_C"}));

    EXPECT_EQ(table.cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kSkipped)->cGuid, "M_B");
}

TEST_F(HostTableTest, LockHeldByOneThreadHoldsOffTheOthers) {
    std::atomic<bool> done{false};
    std::thread writer;
    {
        // The guard's scope ends before writer.join(). Joining while still holding the lock would
        // wait forever, because the writer needs it to finish.
        auto guard = table.lock();
        // Re-entrant: the holder can still use the table.
        put(host("M_A", "10.0.0.1"));
        writer = std::thread([&] {
            put(host("M_B", "10.0.0.2"));
            done = true;
        });
        // Gives the writer time to reach the lock. If it starts late the checks still pass, so a
        // slow machine cannot make this test fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        EXPECT_EQ(table.total(), 1);
    }
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(table.total(), 2);
}

// One writer updates hosts (names, online state, addresses) while readers
// walk copies and a scanner stamps last-seen times through pointers.
TEST_F(HostTableTest, ConcurrentWritersAndReadersSeeWholeItems) {
    constexpr int kHosts = 8;
    for (int i = 0; i < kHosts; ++i)
        put(host("M_" + std::to_string(i), "10.0.0." + std::to_string(i)));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);

    std::thread writer([&] {
        for (int round = 0; !stop && round < 100000; ++round) {
            const int i = round % kHosts;
            const std::string net = (round / kHosts) % 2 ? "10.0.1." : "10.0.0.";
            HostItem r = host("M_" + std::to_string(i), net + std::to_string(i), round % 3 ? 1 : 0);
            auto result = table.upsert(r);
            auto guard = table.lock();
            result.item->cHostName = r.cHostName + "#" + std::to_string(round);
            result.item->bOnlineFlag = r.bOnlineFlag;
            table.recount();
        }
    });
    std::thread reader([&] {
        while (!stop) {
            table.cursorReset(CursorMode::All);
            while (auto item = table.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kIncluded)) {
                if (item->cHostName.rfind("name-" + item->cGuid + "#", 0) != 0 &&
                    item->cHostName != "name-" + item->cGuid)
                    ++torn;
            }
            if (auto item = table.copyByAddress("10.0.0.3"); item && item->cGuid != "M_3")
                ++torn;
            if (table.online() > table.total())
                ++torn;
        }
    });
    std::thread scanner([&] {
        for (std::uint32_t tick = 0; !stop; ++tick) {
            table.cursorReset(CursorMode::Online);
            while (HostItem* item = table.cursorNext(CursorMode::Online, HostTable::OwnHost::kSkipped))
                item->dwLastSeen.store(tick);
        }
    });

    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    writer.join();
    reader.join();
    scanner.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(table.total(), kHosts);
}

}  // namespace
}  // namespace velumo
