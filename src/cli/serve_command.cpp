#include "cli/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "app/settings_store.h"
#include "cli/exit_status.h"
#include "app/runtime_notice.h"
#include "cli/shown_text.h"
#include "cli/terminal_text.h"
#include "platform/folders.h"
#include "platform/user_language.h"
#include "server/session.h"
#include "server/transfer_paths.h"

namespace velumo {
namespace {

// One round of the event loop: a wait for a stop signal, then a poll.
constexpr long kRoundNs = 100L * 1000 * 1000;
// The hosts every fifth round: a flag that flickers in between is no event.
constexpr int kHostsEveryRounds = 5;

// The flush matters when output goes to a pipe or a file: stdout is then fully buffered, and a
// reader would see events late.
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
    // An empty indentation puts the whole object on one line, as a reader that splits at newlines
    // needs; emitUTF8 writes letters outside ASCII as they are instead of as escapes.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    printLine(Json::writeString(builder, event));
}

Json::Value eventOf(const char* type) {
    Json::Value event(Json::objectValue);
    event["event"] = type;
    return event;
}

// A folder's line ends with '/', as a folder named on a command line may.
std::string storedPathOf(const TransferView& t) { return t.folder ? itemPathOf(t) + '/' : itemPathOf(t); }

Json::Value hostEvent(const HostView& host, const char* state) {
    Json::Value event = eventOf("host");
    event["name"] = host.name;
    event["address"] = host.address;
    event["state"] = state;
    return event;
}

// One line per event of the session, in the order it gives them.
void printEvent(const SessionEvent& e) {
    using Kind = SessionEvent::Kind;
    const TransferView& t = e.transfer;
    const HostView& h = e.host;
    switch (e.kind) {
    case Kind::kTransferAdded: {
        if (t.direction != TransferDirection::kReceiving)
            return;
        Json::Value event = eventOf("incoming");
        event["task"] = t.taskNumber;
        event["peer"] = t.peerAddress;
        event["name"] = t.name;
        report("incoming task " + std::to_string(t.taskNumber) + " from " + printable(t.peerAddress) + ": " +
                   printable(t.name),
               event);
        return;
    }
    case Kind::kTransferFinished: {
        Json::Value event = eventOf("finished");
        event["task"] = t.taskNumber;
        event["path"] = storedPathOf(t);
        // Files of a folder that replaced the receiver's own: the old ones
        // are in the trash, which the line says.
        std::string replaced;
        if (t.filesReplaced > 0) {
            event["replaced"] = t.filesReplaced;
            replaced = " (replaced " + std::to_string(t.filesReplaced) + (t.filesReplaced == 1 ? " file" : " files") +
                       ", the old ones are in the trash)";
        }
        report("finished task " + std::to_string(t.taskNumber) + ": " + printable(storedPathOf(t)) + replaced, event);
        return;
    }
    case Kind::kTransferFailed: {
        Json::Value event = eventOf("failed");
        event["task"] = t.taskNumber;
        event["message"] = shownCoreText(t.message);
        event["reason"] = failureText(t);
        report("failed task " + std::to_string(t.taskNumber) + ": " + printable(failureText(t)), event);
        return;
    }
    case Kind::kTextsDropped: {
        Json::Value event = eventOf("dropped");
        event["lines"] = static_cast<Json::UInt64>(e.dropped);
        report(std::to_string(e.dropped) + " lines dropped", event);
        return;
    }
    case Kind::kTextMessage: {
        Json::Value event = eventOf("message");
        event["peer"] = e.peer;
        event["text"] = e.text;
        report("message from " + printable(e.peer) + ": " + printable(e.text), event);
        return;
    }
    case Kind::kHostOnline:
        report("host online: " + printable(h.name) + " at " + printable(h.address), hostEvent(h, "online"));
        return;
    case Kind::kHostOffline:
        report("host offline: " + printable(h.name) + " at " + printable(h.address), hostEvent(h, "offline"));
        return;
    case Kind::kHostRenamed: {
        Json::Value event = hostEvent(h, "renamed");
        event["previousName"] = e.previous;
        report("host renamed: " + printable(e.previous) + " -> " + printable(h.name) + " at " + printable(h.address),
               event);
        return;
    }
    case Kind::kHostMoved: {
        Json::Value event = hostEvent(h, "moved");
        event["previousAddress"] = e.previous;
        report("host moved: " + printable(h.name) + " from " + printable(e.previous) + " to " + printable(h.address),
               event);
        return;
    }
    case Kind::kNotice:
        // Discovery wrote it to standard error; standard output keeps the events.
        return;
    }
}

}  // namespace

int runServe(SettingsStore& options, const ServeArguments& args) {
    jsonOutput = args.json;
    // The signals are taken by this thread alone, with sigtimedwait below;
    // every thread started from here inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    reportMissingRuntimeFolder(runtimeFolder());
    Session session(options);
    if (args.saveDir) {
        // For this run: the settings file keeps its own folder.
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::absolute(*args.saveDir, ec);
        const SettingsOutcome outcome =
            session.applySettings({.saveFolder = ec ? *args.saveDir : dir.string()}, SettingsKept::kUntilNextSave);
        if (!outcome.saveFolderNotice.empty()) {
            std::fprintf(stderr, "velumo-cli serve: %s\n", shownCoreText(outcome.saveFolderNotice).c_str());
            return kExitUsage;
        }
    }
    // Said first, so that one sees where files go; a folder that cannot take
    // them is an error now, not a failure at every file.
    const std::string saveFolder = options.saveDir();
    if (!createFolderWithParents(saveFolder) || !isWritableFolder(saveFolder)) {
        const int error = errno;
        const std::string where = args.saveDir ? std::string("--save-dir") : "savedir in " + options.settingsPath();
        std::fprintf(stderr, "velumo-cli serve: the save folder %s cannot be created or written (%s); set %s\n",
                     printable(saveFolder).c_str(), systemErrorText(error).c_str(), where.c_str());
        return kExitFailed;
    }
    Json::Value saving = eventOf("saving");
    saving["folder"] = saveFolder;
    report("saving to " + printable(saveFolder), saving);
    Session::NetworkHooks hooks;
    hooks.listening = [](uint16_t port) {
        Json::Value event = eventOf("listening");
        event["port"] = port;
        report("listening on port " + std::to_string(port), event);
    };
    hooks.messageBox = [](const std::string& text, const std::string& title) {
        std::fprintf(stderr, "%s: %s\n", shownCoreText(title).c_str(), shownCoreText(text).c_str());
    };
    session.startNetwork(std::move(hooks));

    // The name goes out once discovery runs; until then there is no own host.
    std::optional<std::string> nameToGive = args.name;
    int signal = 0;
    for (int round = 0; !session.networkEnded(); ++round) {
        if (nameToGive && session.ownName()) {
            const SettingsOutcome outcome =
                session.applySettings({.ownName = *nameToGive}, SettingsKept::kUntilNextSave);
            if (outcome.renamed) {
                Json::Value event = eventOf("named");
                event["name"] = *session.ownName();
                report("named " + printable(*session.ownName()), event);
            } else {
                std::fprintf(stderr, "velumo-cli serve: the name could not be given\n");
            }
            nameToGive.reset();
        }
        timespec wait{0, kRoundNs};
        const int s = sigtimedwait(&stopSignals, nullptr, &wait);
        const SessionSnapshot snapshot = session.poll({.hosts = round % kHostsEveryRounds == 0});
        for (const SessionEvent& e : snapshot.events)
            printEvent(e);
        if (s > 0) {
            signal = s;
            break;
        }
    }
    session.stop();
    const Session::NetworkOutcome outcome = session.networkOutcome();
    const bool ok = outcome.ok;
    if (!ok) {
        std::fprintf(stderr, "velumo-cli serve: %s on port %d: %s\n",
                     outcome.listened ? "stopped listening" : "cannot listen", options.port.load(),
                     outcome.failureText.c_str());
        return kExitFailed;
    }
    if (!signal) {
        // The loop ended by itself: a supervisor must see a failure and
        // start the service again.
        std::fprintf(stderr, "velumo-cli serve: the listener ended unasked on port %d\n", options.port.load());
        return kExitFailed;
    }
    report("stopped", eventOf("stopped"));
    return kExitDone;
}

}  // namespace velumo
