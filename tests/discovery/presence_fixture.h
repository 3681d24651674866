#pragma once
// A presence service on a free loopback port, fed by a host list of the
// test's own, with a pipe server that collects what it publishes. Behind it
// sits a stand-in for the file service that answers the service probe, so
// reachability tests back to the sender succeed.
#include "app/message_pipe.h"
#include "app/pipe_server.h"
#include "discovery/presence_service.h"
#include "hosts/host_list_file.h"
#include "net/tcp_listener.h"
#include "platform/little_endian.h"
#include "support/fixed_machine.h"
#include "support/host_items.h"
#include "support/presence_test_peers.h"
#include "support/temp_dir.h"
#include "transfer/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velumo::test {

// Collects the records published into the user-record pipe.
class PublishedRecords {
public:
    // The returned handler keeps a pointer to this object, which therefore has to outlive the pipe
    // server that calls it.
    UserRecordHandler handler() {
        return [this](std::span<const uint8_t> record, uint8_t trailer) {
            std::lock_guard lock(mutex_);
            // first<>() does not check the length: the span must hold at least kHostRecordSize
            // bytes. Record and trailer are stored under one lock, so equal indexes belong
            // together.
            records_.push_back(decodeRecord(record.first<kHostRecordSize>()));
            trailers_.push_back(trailer);
            cv_.notify_all();
        };
    }
    // Waits until `n` records arrived; the records so far.
    std::vector<HostRecord> waitFor(std::size_t n, int timeoutMs = 5000) {
        // A timeout is not reported: the result is then shorter than `n`, so a caller checks its
        // size before indexing. It can also be longer, as whatever has been collected is returned.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= n; });
        return records_;
    }
    std::vector<HostRecord> now() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<uint8_t> trailers() {
        std::lock_guard lock(mutex_);
        return trailers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HostRecord> records_;
    std::vector<uint8_t> trailers_;
};

// Takes every connection the presence service leaves; answers the probe.
class ProbeAnswerer : public ConnectionService<TcpSocket> {
public:
    bool setOwner(TcpListener<TcpSocket>*) override { return true; }
    bool accepts(const char*, int) override { return true; }
    void handle(PooledConnection<TcpSocket>& record) override {
        ++connections;
        uint8_t code[4];
        if (record.readBuffered(code, 4, 5) == 4 && le::getI32(code) == command::kProbe) {
            ++probes;
            uint8_t answer[4];
            le::putI32(answer, command::kProbeAnswer);
            record.socket.write(answer, 4, 5);
        }
    }
    std::atomic<int> connections{0};
    std::atomic<int> probes{0};
};

class PresenceFixture : public ::testing::Test {
protected:
    static constexpr const char* kPipe = "presence_test_records";

    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "pipes");
        list = std::make_unique<HostListFile>(table, HostListSettings{dir.str() + "/", 1, dir.str(), {}},
                                              fixedMachine());
        ASSERT_TRUE(list->load()) << list->lastError();
        collector = std::make_unique<PipeServer>(pipeFolder(), kPipe, userRecordSession(published.handler()));
        ASSERT_TRUE(collector->start());
        const std::string socketFile = MessagePipe::socketPath(pipeFolder(), kPipe);
        for (int i = 0; i < 200 && !std::filesystem::exists(socketFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        service = std::make_unique<PresenceHandler<TcpSocket>>(context());
        service->setMessageBox([this](const std::string& text, const std::string& title) {
            std::lock_guard lock(boxMutex);
            boxes.push_back({text, title});
        });
        listener = std::make_unique<TcpListener<TcpSocket>>();
        listener->setPort(0);
        ASSERT_TRUE(listener->listen()) << listener->failureText();
        ASSERT_TRUE(listener->registerService(service.get()));
        ASSERT_TRUE(listener->registerService(&fileService));
        port = listener->boundPort();
        listenThread = std::thread([this] { listener->run(); });
    }

    void TearDown() override {
        if (listener)
            listener->stop();
        if (listenThread.joinable())
            listenThread.join();
        listener.reset();  // waits for the connection threads
        service.reset();
        collector.reset();
    }

    std::string pipeFolder() const { return dir.str() + "/pipes"; }
    PresenceContext context() { return PresenceContext{&table, &isAnswer, &port, pipeFolder(), kPipe}; }
    HostItem own() const { return list->ownItem(); }
    std::uint8_t ownCounter() const { return own().bChangeCount; }

    // Stores a host as the host list would hold it.
    HostItem store(const std::string& guid, const std::string& ip, std::uint8_t counter,
                   std::uint8_t source = kSourceFile, std::uint8_t online = 0) {
        HostItem r = makeHost(guid, "name-" + guid, ip,
                              {.online = online, .source = source, .changeCount = counter, .workGroup = "group", .version = kThisVersion});
        EXPECT_GT(list->merge(r, HostListFile::AfterMerge::kKeepFile), 0);
        return *table.copyByKey(guid);
    }

    // Sends `bytes` from `source` and collects the answer until the service
    // closes the connection.
    Received exchange(const std::string& source, const std::string& bytes, int silenceMs = 3000) {
        SourcedClient c(source, static_cast<uint16_t>(port.load()));
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(bytes));
        return readUntilClosed(c.fd(), silenceMs);
    }

    // Nothing more is published for a while.
    void expectNothingMorePublished(std::size_t count, int ms = 300) {
        // `count` is the total since SetUp, not an increase.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        EXPECT_EQ(published.now().size(), count);
    }

    TempDir dir;
    HostTable table;
    std::unique_ptr<HostListFile> list;
    PublishedRecords published;
    std::unique_ptr<PipeServer> collector;
    std::atomic<std::int32_t> isAnswer{1};
    std::atomic<std::int32_t> port{0};
    ProbeAnswerer fileService;
    std::unique_ptr<PresenceHandler<TcpSocket>> service;
    std::unique_ptr<TcpListener<TcpSocket>> listener;
    std::thread listenThread;
    std::mutex boxMutex;
    std::vector<std::pair<std::string, std::string>> boxes;
};

inline std::string int32Bytes(std::int32_t v) {
    // Lowest byte first: 11227 (0x2BDB) becomes DB 2B 00 00.
    uint8_t b[4];
    le::putI32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

inline std::string recordBytes(const HostRecord& r) {
    const HostRecordImage image = encodeRecord(r);
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

}  // namespace velumo::test
