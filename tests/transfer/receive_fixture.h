#pragma once
// The receiving service in this process, on a listener at a free loopback
// port, for tests that drive it with the step-by-step sending client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_store.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "transfer/receive_service.h"
#include "transfer/keys.h"

namespace velumo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same seed gives the same bytes in each run; a byte is the low eight bits of one draw.
inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The condition is tested before the clock, so it runs at least once and a late success still
// counts.
inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every entry below `root`, relative to it.
inline std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> out;
    // With an error code, a root that does not exist gives an empty set instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// What the service told its observer (progress aside).
struct OwnerEvent {
    enum Kind {
        kAdded,
        kEnded,
        kText
    };
    Kind kind;
    std::int32_t id;   // the task of an added or ended transfer
    std::string a, b;  // a text's peer and text
    TransferReport report;
};

class RecordingObserver final : public TransferObserver {
public:
    void added(TransferKey, const TransferReport& r) override { push({OwnerEvent::kAdded, r.taskNumber, {}, {}, r}); }
    void progressed(TransferKey, const TransferReport&) override {}
    void ended(TransferKey, const TransferReport& r) override { push({OwnerEvent::kEnded, r.taskNumber, {}, {}, r}); }
    void textMessage(const std::string& peer, const std::string& text) override {
        push({OwnerEvent::kText, 0, peer, text, {}});
    }
    std::vector<OwnerEvent> events() {
        std::lock_guard lock(lock_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(lock_);
        events_.clear();
    }

private:
    void push(OwnerEvent e) {
        std::lock_guard lock(lock_);
        events_.push_back(std::move(e));
    }
    std::mutex lock_;
    std::vector<OwnerEvent> events_;
};

class ReceiveFixture : public ::testing::Test {
protected:
    TempDir root;
    ScopedEnv home{"HOME", root.str() + "/home"};
    ScopedEnv config{"XDG_CONFIG_HOME", root.str() + "/home/.config"};
    ScopedEnv data{"XDG_DATA_HOME", root.str() + "/home/.local/share"};  // its trash
    std::unique_ptr<SettingsStore> options;
    ReceiveRegistry table;
    HostTable hosts;
    // Before the service and the listener: their connection threads tell it
    // until the listener's end has waited for them.
    RecordingObserver observer;
    std::unique_ptr<ReceiveService> service;
    ReceiveService::Listener listener;
    std::thread loop;
    std::string saveBelowRoot = "save/";  // may be changed before SetUp

    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(root.path() / "opt/velumo");
        options = std::make_unique<SettingsStore>(root.str() + "/opt/velumo/velumo");
        options->setSaveDir(save());
        options->autoRecv = 2;
        service = std::make_unique<ReceiveService>(*options, table, hosts);
        service->setObserver(&observer);
        ASSERT_TRUE(listener.registerService(service.get()));
        // What one peer may hold, as the product has it.
        listener.setPeerBounds(ReceiveService::kPeerBounds);
        ASSERT_TRUE(listener.listen());
        loop = std::thread([this] { listener.run(); });
    }
    void TearDown() override {
        listener.stop();
        service->stop();
        if (loop.joinable())
            loop.join();
    }

    std::string save() const { return root.str() + "/" + saveBelowRoot; }
    std::uint16_t port() const { return listener.boundPort(); }

    std::vector<OwnerEvent> ownerEvents() { return observer.events(); }
    std::vector<std::int32_t> announced() {
        std::vector<std::int32_t> ids;
        for (const auto& e : ownerEvents())
            if (e.kind == OwnerEvent::kAdded)
                ids.push_back(e.id);
        return ids;
    }
    // The last report of task `id`, its row, once its end was told.
    std::optional<TransferReport> endReport(std::int32_t id) {
        std::optional<TransferReport> row;
        eventually([&] {
            for (const auto& e : ownerEvents())
                if (e.kind == OwnerEvent::kEnded && e.id == id)
                    row = e.report;
            return row.has_value();
        });
        return row;
    }
    // The task once its connection has ended.
    TransferRecord* ended(std::int32_t id) {
        TransferRecord* t = table.find(id);
        if (!t)
            return nullptr;
        // Its thread is done with it: the end of the connection is complete.
        const bool done = eventually([&] {
            return t->hasPhase(Phase::kConnectionClosed) && t->workerThreadId.load() == 0;
        });
        return done ? t : nullptr;
    }
    TransferRecord* finishedOk(std::int32_t id) {
        TransferRecord* t = ended(id);
        EXPECT_TRUE(t) << "task " << id << " did not end";
        if (t) {
            EXPECT_EQ(t->finished.load(), 1);
            EXPECT_EQ(t->errorLevel.load(), ErrorLevel::kNone) << t->message.get();
        }
        return t;
    }
    fs::path partialOf(const FileOffer& o, const std::string& name) {
        return save() + name + "." + tempNameSuffix(o.file, fileKey(o.file, o.machineId));
    }
};

// A folder connection around the files of a folder.
class FolderSender {
public:
    FolderSender(std::uint16_t port, std::string name, std::string from = "")
        : name_(std::move(name)), from_(std::move(from)) {
        EXPECT_TRUE(client.connect(port, "127.0.0.1", from_));
        FolderRecord r;
        r.isFolder = 1;
        r.localPath = "C:\\send\\" + name_;
        r.folderName = name_ + "\\";
        const auto id = client.folder(r);
        EXPECT_TRUE(id);
        // A constructor cannot use ASSERT, so a refused folder shows as -1 and tests check taskId
        // themselves.
        taskId = id.value_or(-1);
    }
    SendOutcome file(std::uint16_t port, const std::string& subFolder, const std::string& name,
                     const std::string& content) {
        auto o = offer("C:\\send\\" + name_ + subFolder + "\\" + name, content);
        // Drops the leading backslash: "\2020" in "photos" gives "photos\2020", and an empty
        // subfolder gives "photos\". Position 0 is needed for the empty string, where substr(1)
        // would throw.
        o.relativeFolder = name_ + "\\" + subFolder.substr(subFolder.empty() ? 0 : 1);
        o.folderTaskId = taskId;
        o.from = from_;
        return sendFile(port, o);
    }
    ProtocolClient client;
    std::int32_t taskId = -1;

private:
    std::string name_;
    std::string from_;
};

}  // namespace velumo::test
