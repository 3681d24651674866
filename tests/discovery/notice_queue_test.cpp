// The queue of host records for the user-record pipe: what waits while the
// pipe is away or busy arrives once it serves, the latest word about each
// host, in order; a full or stopped queue refuses.
#include "discovery/notice_queue.h"

#include "app/message_pipe.h"
#include "app/pipe_server.h"
#include "support/host_items.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "notice_queue_test";

HostRecord hostRecord(const std::string& guid, std::uint8_t online) {
    return test::makeHost(guid, "name-" + guid, "10.1.1.1", {.online = online, .source = 0, .workGroup = "group"});
}

class NoticeQueueTest : public ::testing::Test {
protected:
    // The pipe's server, from now on.
    void serve() {
        server = std::make_unique<PipeServer>(dir.str(), kPipe,
                                              userRecordSession([this](std::span<const uint8_t> record, uint8_t) {
                                                  std::lock_guard lock(mutex);
                                                  taken.push_back(decodeRecord(record.first<kHostRecordSize>()));
                                                  arrived.notify_all();
                                              }));
        ASSERT_TRUE(server->start());
    }
    std::vector<HostRecord> waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, limit, [&] { return taken.size() >= n; });
        return taken;
    }

    test::TempDir dir;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<HostRecord> taken;
    std::unique_ptr<PipeServer> server;
};

TEST_F(NoticeQueueTest, WhatWaitsForAnAbsentPipeArrivesOnceItServesTheLatestOfEachHostInOrder) {
    NoticeQueue queue(dir.str(), kPipe);
    ASSERT_TRUE(queue.push(hostRecord("M_A", 0)));
    ASSERT_TRUE(queue.push(hostRecord("M_B", 0)));
    ASSERT_TRUE(queue.push(hostRecord("M_A", 1)));  // replaces the first, in its place
    // Longer than a publisher's few tries would last.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(queue.pending(), 2u);

    serve();
    const auto records = waitFor(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].cGuid, "M_A");
    EXPECT_EQ(records[0].bOnlineFlag, 1) << "the newer record of the host";
    EXPECT_EQ(records[1].cGuid, "M_B");
    EXPECT_EQ(records[1].bOnlineFlag, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waitFor(3, 0ms).size(), 2u) << "each record once";
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(NoticeQueueTest, ARecordWaitsWhileAnotherClientHoldsThePipe) {
    serve();
    // A client that opens the pipe and sends nothing holds its one instance
    // until the server's read gives up.
    MessagePipe holder(dir.str());
    for (int i = 0; i < 200 && !holder.open(kPipe, MessagePipe::kAccessWrite); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(holder.connected());
    NoticeQueue queue(dir.str(), kPipe);
    ASSERT_TRUE(queue.push(hostRecord("M_GONE", 0)));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(queue.pending(), 1u) << "the pipe is held";
    holder.close();
    const auto records = waitFor(2, 10s);  // the holder's empty record, then ours
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().cGuid, "M_GONE");
}

TEST_F(NoticeQueueTest, AFullOrStoppedQueueRefusesAndStopDrainsWhatWaits) {
    NoticeQueue queue(dir.str(), kPipe, 2);
    EXPECT_TRUE(queue.push(hostRecord("M_A", 0)));
    EXPECT_TRUE(queue.push(hostRecord("M_B", 0)));
    EXPECT_FALSE(queue.push(hostRecord("M_C", 0))) << "full";
    EXPECT_TRUE(queue.push(hostRecord("M_B", 1))) << "a host already waiting takes no room";

    serve();
    queue.stop(3000);
    EXPECT_EQ(waitFor(2, 0ms).size(), 2u) << "drained before the stop";
    EXPECT_FALSE(queue.push(hostRecord("M_D", 0))) << "stopped";
}

TEST_F(NoticeQueueTest, StopEndsTheTriesOfAPipeThatNeverComes) {
    NoticeQueue queue(dir.str(), kPipe);
    ASSERT_TRUE(queue.push(hostRecord("M_A", 0)));
    std::this_thread::sleep_for(100ms);
    const auto began = std::chrono::steady_clock::now();
    queue.stop(0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

}  // namespace
}  // namespace velumo
