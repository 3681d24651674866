// The session's views and events against scripted reports and host tables:
// what a front end is told of receives, sends, hosts and texts.
#include "server/session_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/settings_store.h"
#include "hosts/host_table.h"
#include "server/session_internals.h"
#include "support/host_items.h"
#include "support/scripted_receives.h"
#include "support/temp_dir.h"
#include "transfer/outgoing_send.h"
#include "transfer/transfer_record.h"

namespace velumo {
namespace {

using Kind = SessionEvent::Kind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::makeHost;
using test::makeOwnHost;

// Drives SessionEvents and Session without a network and checks what each poll hands out. Receives
// come in as added, progressed and ended reports under a key; sends are records given to
// watchSend, whose fields the tests change between polls. A snapshot holds the events since the
// last poll, each told once, next to the present transfers and hosts. An ended transfer is in the
// snapshot that tells its end and gone from the next. The last two tests give Session a scripted
// startSend in place of real sends.
std::vector<Kind> kinds(const SessionSnapshot& s) {
    std::vector<Kind> k;
    for (const SessionEvent& e : s.events)
        k.push_back(e.kind);
    return k;
}

class SessionEventsTest : public ::testing::Test {
protected:
    SessionEventsTest() {
        own = makeOwnHost("M_OWN", "本机");
        // The own host is set as the own item and also put in the table, so that snapshots list it
        // with the others.
        hosts.setOwnItem(&own);
        add(own);
    }
    HostItem* add(HostItem record) { return hosts.upsert(record).item; }
    // The lock is given back on return, so no poll runs while a test still holds it.
    void change(HostItem* item, const std::function<void(HostItem&)>& edit) {
        const auto lock = hosts.lock();
        edit(*item);
    }

    // A receive as the receive service announces it.
    TransferRecord& incoming(const std::string& peer, const std::string& file) { return receives.add(peer, file); }
    // The service's next look, then the front end's.
    SessionSnapshot poll(SessionEvents::Look look = {}) {
        // This has to come first: what a test has stored in a record must be reported before the
        // poll gathers the reports.
        receives.tell();
        return events.poll(look);
    }
    static void finish(TransferRecord& t, ErrorLevel level = ErrorLevel::kNone, const std::string& message = {}) {
        if (!message.empty())
            t.message.set(message);
        t.errorLevel.store(level);
        // Stored last, so that a record seen as finished already has its message and error level.
        t.finished.store(1);
    }

    HostItem own;
    // The order of these members matters: events is built from hosts, and receives from events.
    HostTable hosts;
    SessionEvents events{hosts};
    test::ScriptedReceives receives{events};
};

// How each receive is told of, from the announcement to its end.
TEST_F(SessionEventsTest, ReceivesFromAnnouncementToEnd) {
    struct Case {
        const char* name;
        std::function<void(TransferRecord&)> end;
        Kind kind;
        TransferState state;
        std::string message;
    };
    // Only kNone ends in kTransferFinished. The other four levels all give kTransferFailed and are
    // told apart by the state.
    const Case cases[] = {
        {"finished", [](TransferRecord& t) { t.finishedAsPath.set("/save/a(1).txt"); finish(t); },
         Kind::kTransferFinished, TransferState::kDone, ""},
        {"failed", [](TransferRecord& t) { finish(t, ErrorLevel::kFailed, "对方取消发送"); }, Kind::kTransferFailed,
         TransferState::kFailed, "对方取消发送"},
        {"cancelled", [](TransferRecord& t) { finish(t, ErrorLevel::kCancelled, "用户取消"); },
         Kind::kTransferFailed, TransferState::kCancelled, "用户取消"},
        {"system", [](TransferRecord& t) { finish(t, ErrorLevel::kSystem, "磁盘满"); }, Kind::kTransferFailed,
         TransferState::kSystemError, "磁盘满"},
        {"timed out", [](TransferRecord& t) { finish(t, ErrorLevel::kTimedOut, "超时"); }, Kind::kTransferFailed,
         TransferState::kTimedOut, "超时"},
    };
    // The cases share one fixture, so the last poll of each round must leave nothing behind, or
    // the next case would see it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRecord& t = incoming("10.0.0.3", "a.txt");
        const std::int32_t number = t.taskId.load();

        SessionSnapshot s = poll();
        ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded));
        // A copy, because s is overwritten by the next poll while the id is needed until the end
        // of the round.
        const TransferView added = s.events[0].transfer;
        EXPECT_EQ(added.direction, TransferDirection::kReceiving);
        EXPECT_EQ(added.taskNumber, number);
        EXPECT_EQ(added.name, "a.txt");
        EXPECT_FALSE(added.ended);
        ASSERT_EQ(s.transfers.size(), 1u);
        EXPECT_EQ(s.find(added.id)->displayPath, "/save/a.txt");

        t.percent.store(50.0);
        s = poll();
        // Progress alone is no event; a front end reads it from the transfer's view in the
        // snapshot.
        EXPECT_THAT(kinds(s), IsEmpty());
        EXPECT_EQ(s.find(added.id)->percent, 50.0);

        c.end(t);
        s = poll();
        ASSERT_THAT(kinds(s), ElementsAre(c.kind));
        const TransferView& last = s.events[0].transfer;
        EXPECT_EQ(last.id, added.id);
        EXPECT_TRUE(last.ended);
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(last.message, c.message);
        // The event carries the same view as the snapshot's list, so either can be used.
        EXPECT_EQ(*s.find(added.id), last);

        // Told once: the transfer is not shown again.
        s = poll();
        EXPECT_THAT(s.transfers, IsEmpty());
        EXPECT_THAT(kinds(s), IsEmpty());
    }
}

TEST_F(SessionEventsTest, AFolderIsNamedByItsWireFolderAndStoredInItsTarget) {
    // No file name is given, so the name shown has to come from the folder record.
    TransferRecord& t = incoming("10.0.0.3", "");
    FolderRecord record;
    record.isFolder = 1;
    record.localPath = "/save/相册/";
    record.folderName = "相册\\2024\\";
    t.folderRecord.set(record);
    t.targetFolder.set("/save/相册/");
    SessionSnapshot s = poll();
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded));
    const TransferView& v = s.events[0].transfer;
    EXPECT_TRUE(v.folder);
    // The wire name "相册\2024\" gets forward slashes and loses the last one. In the same way
    // folderPath drops the final slash of "/save/相册/", while targetFolder below keeps it.
    EXPECT_EQ(v.name, "相册/2024");
    EXPECT_EQ(v.folderName, "相册/2024");
    EXPECT_EQ(v.folderPath, "/save/相册");
    t.filesDone.store(3);
    t.bytesDone.store(4096);
    finish(t);
    s = poll();
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferFinished));
    EXPECT_EQ(s.events[0].transfer.targetFolder, "/save/相册/");
    EXPECT_EQ(s.events[0].transfer.filesDone, 3u);
    EXPECT_EQ(s.events[0].transfer.bytesDone, 4096u);
}

// Each receive is followed by its own key: one that ended before the front
// end looked is still added, in its final form, and ended once; reports of
// another key never reach it.
TEST_F(SessionEventsTest, EachReceiveIsFollowedByItsOwnKey) {
    TransferReport first;
    first.direction = ReportedDirection::kReceiving;
    first.taskNumber = 3;
    first.paths.file = "first.txt";
    first.peerAddress = "10.0.0.3";
    events.added(7, first);
    // A copy of the first report, so the end still carries the name, the peer and the task number.
    TransferReport over = first;
    over.progress.done = 10;
    over.paths.finishedAs = "/save/first.txt";
    events.ended(7, over);
    // The same task number under a later key is another transfer.
    TransferReport second = first;
    second.paths.file = "second.txt";
    events.added(8, second);
    events.added(8, first);      // added once
    events.progressed(9, over);  // never added: not shown

    SessionSnapshot s = events.poll();
    // The end under key 7 was reported before key 8 was added, yet it is told after both
    // additions: a poll puts new transfers before ends.
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded, Kind::kTransferAdded, Kind::kTransferFinished));
    EXPECT_EQ(s.events[0].transfer.name, "first.txt");
    EXPECT_TRUE(s.events[0].transfer.ended) << "added in its final form";
    // The end has the id given at the addition, which is how a front end matches the two.
    EXPECT_EQ(s.events[2].transfer.id, s.events[0].transfer.id);
    EXPECT_EQ(s.events[2].transfer.finishedAsPath, "/save/first.txt");
    ASSERT_EQ(s.transfers.size(), 2u);
    // The repeated addition under key 8 carried first.txt and changed nothing.
    EXPECT_EQ(s.transfers[1].name, "second.txt");
    EXPECT_EQ(s.transfers[1].taskNumber, 3);
    EXPECT_FALSE(s.transfers[1].ended);

    events.ended(7, over);  // told after its end: nothing more
    s = events.poll();
    EXPECT_THAT(kinds(s), IsEmpty());
    // Key 7 left after the snapshot that told its end, while key 8 has not ended and stays.
    ASSERT_EQ(s.transfers.size(), 1u);
    EXPECT_EQ(s.transfers[0].name, "second.txt");
}

TEST_F(SessionEventsTest, NewReceivesAreTakenAsFewAtATimeAsAsked) {
    incoming("10.0.0.3", "a.txt");
    incoming("10.0.0.3", "b.txt");
    // The limit holds for one poll. The receive left over is not lost but waits for the next one,
    // in the order of arrival.
    SessionSnapshot s = poll({.newIncoming = 1});
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded));
    EXPECT_EQ(s.events[0].transfer.name, "a.txt");
    s = poll({.newIncoming = 1});
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded));
    EXPECT_EQ(s.events[0].transfer.name, "b.txt");
    // The limit is on additions only: a.txt has not ended and is listed beside b.txt.
    EXPECT_EQ(s.transfers.size(), 2u);
}

// The peer's name: the host table's for its address, else the name the
// transfer carries or was given, else the address.
TEST_F(SessionEventsTest, PeerNamesComeFromTheHostTableFirst) {
    add(makeHost("M_WANG", "老王", "10.0.0.3"));
    struct Case {
        std::string address, carried, given, expected;
    };
    const Case cases[] = {
        {"10.0.0.3", "sender's", "given", "老王"},
        {"127.0.0.1", "", "", "本机"},
        {"10.9.9.9", "sender's", "given", "sender's"},
        {"10.9.9.9", "", "given", "given"},
        {"10.9.9.9", "", "", "10.9.9.9"},
    };
    // watchSend gets a reference to each record, so the records live to the end of the test. Held
    // by pointer, they stay in place when the vector grows.
    std::vector<std::unique_ptr<TransferRecord>> records;
    for (const Case& c : cases) {
        auto t = std::make_unique<TransferRecord>();
        t->peerAddress.set(c.address);
        t->peerName.set(c.carried);
        const TransferId id = events.watchSend(*t, c.given, true);
        EXPECT_EQ(events.view(id)->peerName, c.expected) << c.address << " " << c.carried << " " << c.given;
        records.push_back(std::move(t));
    }
}

TEST_F(SessionEventsTest, SendsAreAddedAtTheNextPollAndEndOnce) {
    TransferRecord running, refused, stopped;
    running.displayPath.set("/home/u/a.txt");
    running.size.store(100);
    refused.message.set("不支持的文件类型");
    refused.errorLevel.store(ErrorLevel::kFailed);
    const TransferId a = events.watchSend(running, "小林", true);
    // Passed as not started, this send needs no finished flag: the first poll adds it and tells
    // its failure at once.
    const TransferId b = events.watchSend(refused, "小林", false);
    const TransferId c = events.watchSend(stopped, "小林", true);

    SessionSnapshot s = events.poll();
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferAdded, Kind::kTransferAdded, Kind::kTransferAdded,
                                      Kind::kTransferFailed));
    EXPECT_EQ(s.events[3].transfer.id, b);
    EXPECT_FALSE(s.events[3].transfer.started);
    EXPECT_EQ(s.events[3].transfer.message, "不支持的文件类型");
    EXPECT_EQ(s.find(a)->direction, TransferDirection::kSending);
    EXPECT_EQ(s.find(a)->taskNumber, 0);

    // Stopped without a word: it was cancelled.
    stopped.errorLevel.store(ErrorLevel::kCancelled);
    stopped.finished.store(1);
    running.done.store(100);
    running.finished.store(1);
    s = events.poll();
    // Ends are told in the order in which the sends were watched: a comes before c although c was
    // marked finished first.
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTransferFinished, Kind::kTransferFailed));
    EXPECT_EQ(s.events[0].transfer.id, a);
    EXPECT_EQ(s.events[1].transfer.id, c);
    // The record's own message is still empty; the text is supplied for a cancelled send.
    EXPECT_EQ(s.events[1].transfer.message, send_text::kSendCancelled);
    EXPECT_THAT(events.poll().transfers, IsEmpty());
    // Once a poll has dropped an ended send, its id leads to nothing, so what is still needed must
    // be taken from the last event.
    EXPECT_FALSE(events.view(a));
}

TEST_F(SessionEventsTest, SkippedEntriesOfASentFolderAreInItsView) {
    TransferRecord t;
    t.skipped.set({{"/d/pipe", "named pipe"}});
    // No poll lies between this and the view: the skipped entries show while the send is still
    // running.
    const TransferId id = events.watchSend(t, "x", true);
    EXPECT_THAT(events.view(id)->skipped, ElementsAre(SkippedPath{"/d/pipe", "named pipe"}));
}

// Hosts in identity order, the own one included and marked; events for the
// others as they come online, change their name or address, and go offline.
TEST_F(SessionEventsTest, HostEventsFollowTheTable) {
    HostItem* a = add(makeHost("M_A", "阿明", "10.0.0.1"));
    add(makeHost("M_B", "离线", "10.0.0.2", 0));
    SessionSnapshot s = events.poll();
    // M_B came into the table offline, so it is listed below but gives no event.
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kHostOnline));
    EXPECT_EQ(s.events[0].host.name, "阿明");
    // Sorted by key: M_A, M_B, M_OWN.
    ASSERT_EQ(s.hosts.size(), 3u);
    EXPECT_EQ(s.hosts[0].key, "M_A");
    EXPECT_EQ(s.hosts[1].key, "M_B");
    EXPECT_FALSE(s.hosts[1].online);
    EXPECT_TRUE(s.hosts[2].own);

    struct Step {
        const char* name;
        std::function<void(HostItem&)> edit;
        std::vector<Kind> expected;
        // Left empty where it is not checked, as in the step with two events, each of which would
        // have its own former value.
        std::string previous;
    };
    const Step steps[] = {
        {"nothing changed", [](HostItem&) {}, {}, ""},
        {"renamed", [](HostItem& h) { h.cHostName = "小明"; }, {Kind::kHostRenamed}, "阿明"},
        {"moved", [](HostItem& h) { h.cHostIp = "10.0.0.9"; }, {Kind::kHostMoved}, "10.0.0.1"},
        {"renamed and moved", [](HostItem& h) { h.cHostName = "大明"; h.cHostIp = "10.0.0.8"; }, {Kind::kHostRenamed, Kind::kHostMoved}, ""},
        {"offline", [](HostItem& h) { h.bOnlineFlag = 0; }, {Kind::kHostOffline}, ""},
        {"renamed while offline", [](HostItem& h) { h.cHostName = "老明"; }, {}, ""},
        {"back online", [](HostItem& h) { h.bOnlineFlag = 1; }, {Kind::kHostOnline}, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        change(a, step.edit);
        s = events.poll();
        EXPECT_EQ(kinds(s), step.expected);
        // The second condition keeps events[0] from being read when a step wrongly gave no event;
        // the comparison above has reported that already.
        if (!step.previous.empty() && !s.events.empty()) {
            EXPECT_EQ(s.events[0].previous, step.previous);
        }
    }
    // s is still the snapshot of the last step. The rename made offline gave no event, so the
    // online event is where a front end learns of it.
    EXPECT_EQ(s.events[0].host.name, "老明");
    EXPECT_EQ(s.events[0].host.address, "10.0.0.8");

    // A poll that leaves the hosts out neither lists them nor tells of them.
    change(a, [](HostItem& h) { h.bOnlineFlag = 0; });
    s = events.poll({.hosts = false});
    EXPECT_THAT(s.hosts, IsEmpty());
    EXPECT_THAT(kinds(s), IsEmpty());
    // The poll without hosts did not use up the change: the next full one still tells it.
    EXPECT_THAT(kinds(events.poll()), ElementsAre(Kind::kHostOffline));

    // The own host is listed but never told of.
    change(hosts.ownItem(), [](HostItem& h) { h.cHostName = "新本机"; });
    EXPECT_THAT(kinds(events.poll()), IsEmpty());
}

TEST_F(SessionEventsTest, TextMessagesAreBoundedAndTheRestCounted) {
    events.textMessage("10.0.0.2", "你好");
    SessionSnapshot s = events.poll();
    ASSERT_THAT(kinds(s), ElementsAre(Kind::kTextMessage));
    EXPECT_EQ(s.events[0].peer, "10.0.0.2");
    EXPECT_EQ(s.events[0].text, "你好");

    for (std::size_t i = 0; i < SessionEvents::kQueuedTexts + 5; ++i)
        events.textMessage("10.0.0.2", "x");
    s = events.poll();
    // One event above the limit: the count of dropped texts comes first, then the kQueuedTexts
    // texts that were kept. With five texts too many, the count is 5.
    ASSERT_EQ(s.events.size(), SessionEvents::kQueuedTexts + 1);
    EXPECT_EQ(s.events[0].kind, Kind::kTextsDropped);
    EXPECT_EQ(s.events[0].dropped, 5u);
    EXPECT_THAT(kinds(events.poll()), IsEmpty());
}

// The session's own part: scripted sends, their stop, and what it answers
// without a network side.
TEST(SessionTest, SendsGoThroughTheStarterAndStopOnRequest) {
    HostTable hosts;
    // Owns the records, of which the session only gets pointers. Declared before the session, it
    // is destroyed after it.
    std::vector<std::unique_ptr<TransferRecord>> started;
    std::vector<int> ports;
    SessionParts parts;
    parts.hosts = &hosts;
    parts.startSend = [&](const std::string& path, const std::string&, const std::string&, int port) -> TransferRecord* {
        ports.push_back(port);
        if (path == "/refused")
            return nullptr;
        started.push_back(std::make_unique<TransferRecord>());
        // Marks the send as running; cancel is expected to clear it.
        started.back()->runFlag.store(1);
        started.back()->displayPath.set(path);
        return started.back().get();
    };
    Session session(std::move(parts));
    const std::vector<TransferId> ids = session.sendTo({"10.0.0.3", "", 9000}, {"/a", "/refused"});
    // The refused path gets an id as well, so the ids line up with the paths. It counts as not
    // started and, with a wait of 0, as ended at once.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ports, (std::vector<int>{9000, 9000}));
    // No name was passed and the table is empty, which leaves the address.
    EXPECT_EQ(session.view(ids[0])->peerName, "10.0.0.3");
    EXPECT_FALSE(session.view(ids[1])->started);
    EXPECT_TRUE(session.waitEnded(ids[1], 0));
    EXPECT_FALSE(session.waitEnded(ids[0], 0));

    session.cancel(ids[0]);
    // cancel only asks the send to stop by clearing its flag. The end comes when the sending side
    // sets finished, done here by hand.
    EXPECT_EQ(started[0]->runFlag.load(), 0);
    started[0]->finished.store(1);
    EXPECT_TRUE(session.waitEnded(ids[0], 0));

    // Its network side would fill the process's tables, not these.
    EXPECT_FALSE(session.startNetwork({}));
    EXPECT_FALSE(session.rename("新名字"));  // no discovery runs
    // The table is empty and has no own item, so these answer with nothing.
    EXPECT_FALSE(session.ownName());
    EXPECT_FALSE(session.ownIdentity());
    EXPECT_FALSE(session.host("M_A"));
}

// A send to a host of the list goes to where the table has it now, under
// its name, on the configured port; a host that left gets none.
TEST(SessionTest, SendsToAHostGoWhereTheTableHasItNow) {
    test::TempDir dir;
    SettingsStore options(dir.str() + "/velumo");
    // send takes no port, so the calls below must show this one; sendTo in the test above was
    // given its port by the caller.
    options.port.store(9123);
    HostTable hosts;
    struct Call {
        std::string path, address, name;
        int port;
        // Lets the recorded calls be compared as whole vectors.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::vector<std::unique_ptr<TransferRecord>> started;
    SessionParts parts;
    parts.options = &options;
    parts.hosts = &hosts;
    parts.startSend = [&](const std::string& path, const std::string& address, const std::string& name,
                          int port) -> TransferRecord* {
        calls.push_back({path, address, name, port});
        started.push_back(std::make_unique<TransferRecord>());
        return started.back().get();
    };
    Session session(std::move(parts));
    HostItem record = makeHost("M_A", "阿明", "10.0.0.1");
    HostItem* peer = hosts.upsert(record).item;
    {
        // The inner block gives the lock back before send looks the host up in the same table.
        auto guard = hosts.lock();
        peer->cHostIp = "10.0.0.9";  // moved since the list showed it
    }

    const std::vector<TransferView> first = session.send("M_A", {"/x", "/y"});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].started);
    // Each path is a transfer of its own, even when one call sends them to the same host.
    EXPECT_NE(first[0].id, first[1].id);
    EXPECT_EQ(first[1].peerName, "阿明");
    EXPECT_EQ(calls, (std::vector<Call>{{"/x", "10.0.0.9", "阿明", 9123}, {"/y", "10.0.0.9", "阿明", 9123}}));
    EXPECT_THAT(session.send("M_GONE", {"/x"}), IsEmpty());
    // Still two: for a key that is not in the table the starter is not called at all.
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace velumo
