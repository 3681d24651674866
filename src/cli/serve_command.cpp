#include "cli/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <json/json.h>

#include "app/CFtsOption.h"
#include "app/runtime_notice.h"
#include "cli/terminal_text.h"
#include "hosts/host_table.h"
#include "platform/folders.h"
#include "server/NetworkServer.h"
#include "transfer/TaskTable.h"
#include "transfer/save_rules.h"

namespace velumo {
namespace {

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// --json: one JSON object per line for scripts, in place of the text line.
bool jsonOutput = false;

void report(const std::string& line, const Json::Value& event) {
    if (!jsonOutput) {
        printLine(line);
        return;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    printLine(Json::writeString(builder, event));
}

Json::Value eventOf(const char* type) {
    Json::Value event(Json::objectValue);
    event["event"] = type;
    return event;
}

// One line per event, found the way the window's tick finds them: new rows
// from the pending list, ends by polling the rows' task records, which are
// let go of once their last line is out. Text messages are queued by the
// connection thread and printed here, so that a slow terminal never holds
// up the network; the queue is bounded, and what did not fit is counted.
class EventLines {
public:
    static constexpr std::size_t kQueuedTexts = 256;
    static constexpr std::size_t kQueuedTextBytes = 4 << 20;

    void queueText(const std::string& peer, const std::string& text) {
        std::lock_guard lock(mutex_);
        const std::size_t bytes = peer.size() + text.size();
        if (texts_.size() >= kQueuedTexts || textBytes_ + bytes > kQueuedTextBytes) {
            ++dropped_;
            return;
        }
        textBytes_ += bytes;
        texts_.emplace_back(peer, text);
    }

    void poll() {
        while (const auto id = pendingRows().take()) {
            TransferTask* task = taskTable().find(*id);
            if (!task)
                continue;
            Json::Value event = eventOf("incoming");
            event["task"] = *id;
            event["peer"] = task->peerAddress.get();
            event["name"] = nameOf(*task);
            report("incoming task " + std::to_string(*id) + " from " + printable(task->peerAddress.get()) + ": " +
                       printable(nameOf(*task)),
                   event);
            watched_.push_back(task);
        }
        for (auto it = watched_.begin(); it != watched_.end();) {
            TransferTask& task = **it;
            if (task.finished.load() != 1) {
                ++it;
                continue;
            }
            const std::string id = std::to_string(task.taskId.load());
            const bool ok = task.errorLevel.load() == ErrorLevel::kNone;
            Json::Value event = eventOf(ok ? "finished" : "failed");
            event["task"] = task.taskId.load();
            if (ok) {
                event["path"] = storedPathOf(task);
                report("finished task " + id + ": " + printable(storedPathOf(task)), event);
            } else {
                event["message"] = task.message.get();
                report("failed task " + id + ": " + printable(task.message.get()), event);
            }
            taskTable().dropDisplay(task.taskId.load());
            it = watched_.erase(it);
        }
        std::deque<std::pair<std::string, std::string>> texts;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            texts.swap(texts_);
            textBytes_ = 0;
            std::swap(dropped, dropped_);
        }
        if (dropped) {
            Json::Value event = eventOf("dropped");
            event["lines"] = static_cast<Json::UInt64>(dropped);
            report(std::to_string(dropped) + " lines dropped", event);
        }
        for (const auto& [peer, text] : texts) {
            Json::Value event = eventOf("message");
            event["peer"] = peer;
            event["text"] = text;
            report("message from " + printable(peer) + ": " + printable(text), event);
        }
    }

private:
    static bool isFolder(const TransferTask& task) {
        return task.folderRecord.with([](const FolderRecord& r) { return r.isFolder != 0; });
    }
    static std::string nameOf(const TransferTask& task) {
        if (isFolder(task))
            return cleanWireFolder(task.folderRecord.get().folderName).path;
        std::string name = task.fileName.get();
        return name.empty() ? task.displayPath.get() : name;
    }
    static std::string storedPathOf(const TransferTask& task) {
        return isFolder(task) ? task.targetFolder.get() : task.finishedAsPath.get();
    }

    std::vector<TransferTask*> watched_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::string>> texts_;
    std::size_t textBytes_ = 0;
    std::uint64_t dropped_ = 0;
};

// One line when a host comes online, changes its name or its address, or
// goes offline, found by polling the host table like the user list does.
class HostLines {
public:
    void poll(HostTable& table) {
        std::map<std::string, Seen> now;
        table.cursorReset(CursorMode::All);
        while (auto item = table.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kSkipped)) {
            if (item->dwHostId == kOwnHostId || item->bRemoved)
                continue;
            now[identityKey(*item)] = {item->bOnlineFlag != 0, item->cHostName, item->cHostIp};
        }
        for (const auto& [key, host] : now) {
            const auto before = seen_.find(key);
            const bool wasOnline = before != seen_.end() && before->second.online;
            Json::Value event = eventOf("host");
            event["name"] = host.name;
            event["address"] = host.address;
            if (host.online && !wasOnline) {
                event["state"] = "online";
                report("host online: " + printable(host.name) + " at " + printable(host.address), event);
            } else if (!host.online && wasOnline) {
                event["state"] = "offline";
                report("host offline: " + printable(host.name) + " at " + printable(host.address), event);
            } else if (host.online && before->second.name != host.name) {
                event["state"] = "renamed";
                event["previousName"] = before->second.name;
                report("host renamed: " + printable(before->second.name) + " -> " + printable(host.name) +
                           " at " + printable(host.address),
                       event);
            }
            if (host.online && wasOnline && before->second.address != host.address) {
                Json::Value moved = eventOf("host");
                moved["name"] = host.name;
                moved["address"] = host.address;
                moved["state"] = "moved";
                moved["previousAddress"] = before->second.address;
                report("host moved: " + printable(host.name) + " from " + printable(before->second.address) +
                           " to " + printable(host.address),
                       moved);
            }
        }
        seen_ = std::move(now);
    }

private:
    struct Seen {
        bool online = false;
        std::string name;
        std::string address;
    };
    std::map<std::string, Seen> seen_;
};

}  // namespace

int runServe(CFtsOption& options, const std::vector<std::string>& args) {
    jsonOutput = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !jsonOutput) {
        std::fprintf(stderr, "velumo-cli serve: unexpected argument '%s'\n", args.front().c_str());
        return 2;
    }
    // The signals are taken by this thread alone, with sigtimedwait below;
    // every thread started from here inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    reportMissingRuntimeFolder(runtimeFolder());
    NetworkServer server(options);
    std::atomic<bool> ended{false};
    bool ok = true;
    EventLines events;
    NetworkServer::Hooks hooks;
    hooks.textMessage = [&events](const std::string& peer, const std::string& text) {
        events.queueText(peer, text);
    };
    hooks.listening = [](uint16_t port) {
        Json::Value event = eventOf("listening");
        event["port"] = port;
        report("listening on port " + std::to_string(port), event);
    };
    hooks.messageBox = [](const std::string& text, const std::string& title) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    };
    std::thread listenThread([&] {
        ok = server.run(hooks);
        ended = true;
    });

    int signal = 0;
    HostLines hosts;
    for (int round = 0; !ended; ++round) {
        timespec wait{0, 100 * 1000 * 1000};
        int s = sigtimedwait(&stopSignals, nullptr, &wait);
        events.poll();
        if (round % 5 == 0)
            hosts.poll(hostTable());
        if (s > 0) {
            signal = s;
            break;
        }
    }
    server.stop();
    listenThread.join();
    if (!ok) {
        std::fprintf(stderr, "velumo-cli serve: %s on port %d: %s\n",
                     server.listened() ? "stopped listening" : "cannot listen", options.port.load(),
                     server.failureText().c_str());
        return 1;
    }
    if (!signal) {
        // The loop ended by itself: a supervisor must see a failure and
        // start the service again.
        std::fprintf(stderr, "velumo-cli serve: the listener ended unasked on port %d\n", options.port.load());
        return 1;
    }
    report("stopped", eventOf("stopped"));
    return 0;
}

}  // namespace velumo
