/*
 * Sends the given paths one at a time through a single Session and reports each as text or as JSON
 * lines. runSend resolves the peer, blocks the stop signals, then for each path checks it, starts
 * the transfer and loops between waiting, looking for a signal and polling a fresh TransferView.
 * Flags gathered over the loop (allSent, someSkipped, cancelled) decide the exit status at the
 * end, so a failed path does not stop the ones after it, while a cancel does.
 */
#include "cli/send_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <json/json.h>

#include "app/settings_store.h"
#include "cli/peer_lookup.h"
#include "cli/shown_text.h"
#include "platform/user_language.h"
#include "server/send_checks.h"
#include "server/session.h"
#include "server/transfer_paths.h"

namespace velumo {
namespace {

// After Ctrl+C a send has this long to stop by itself before it is cut off.
constexpr int kCancelGraceMs = 2000;
// The wait handed to waitEnded in each round, and the step by which the grace after a cancel is
// counted down: 2000 / 100 gives 20 rounds.
constexpr int kRefreshMs = 100;
// --json progress lines come about this often.
constexpr auto kJsonProgressEvery = std::chrono::seconds(1);
constexpr double kUnitStep = 1024.0;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;

// Divides by 1024 until the value is below it or the unit is G, so larger sizes stay in G. Plain
// bytes get no decimal: 1023 gives "1023B", 1536 gives "1.5K".
std::string sizeText(std::uint64_t bytes) {
    static const char* const kUnits[] = {"B", "K", "M", "G"};
    constexpr int kLargestUnit = std::size(kUnits) - 1;
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= kUnitStep && unit < kLargestUnit) {
        value /= kUnitStep;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f%s" : "%.1f%s", value, kUnits[unit]);
    return text;
}

// minutes is the full count, which the form with hours takes modulo 60. 3725 seconds give hours 1,
// minutes 62, rest 5 and so "1:02:05"; 65 seconds give "1:05".
std::string durationText(std::uint64_t seconds) {
    char text[32];
    const auto hours = static_cast<unsigned long long>(seconds / kSecondsPerHour);
    const auto minutes = static_cast<unsigned long long>(seconds / kSecondsPerMinute);
    const auto rest = static_cast<unsigned long long>(seconds % kSecondsPerMinute);
    if (hours > 0)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", hours, minutes % kSecondsPerMinute, rest);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", minutes, rest);
    return text;
}

// A path that ends in a slash has no filename part, so its parent is taken first: "a/b/" becomes
// "a/b" and yields "b" rather than an empty name.
std::string baseName(const std::string& path) {
    std::filesystem::path p(path);
    if (!p.has_filename())
        p = p.parent_path();
    return p.filename().string();
}

// The empty indentation keeps the object on one line, which line-by-line readers depend on; the
// flush hands it over at once even when standard output is a pipe.
void printJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::printf("%s\n", Json::writeString(builder, value).c_str());
    std::fflush(stdout);
}

// Where several paths go: "[2/5] " before the name.
std::string countPrefix(std::size_t index, std::size_t count) {
    // The index counts from 0 and is shown from 1; a single path gets no prefix.
    return count > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " : std::string();
}

// One line on standard error, redrawn in place: name, percent, done of
// total, speed, time left.
void drawProgress(const std::string& prefix, const std::string& argument, const TransferView& t) {
    // A folder counts as a whole where its size is known, as its percent does.
    const bool whole = t.folder && t.bytesTotal;
    const std::uint64_t size = whole ? t.bytesTotal : t.size;
    // Capped at size: the subtraction for the time left is unsigned and would wrap to a huge
    // number if done ran past it.
    const std::uint64_t done = std::min(whole ? t.bytesSoFar : t.done, size);
    const std::uint32_t speed = t.speed;
    std::string name = prefix + baseName(argument);
    if (t.folder) {
        const std::string current = fileInFolder(t);
        name += " (" + std::to_string(t.filesDone) + " files";
        if (!current.empty())
            name += ", " + current;
        name += ")";
    }
    // A speed of 0 would divide by zero, so the time is left open. With 3000 bytes to go at 1000
    // per second it shows 0:03.
    const std::string left = speed ? durationText((size - done) / speed) : "--:--";
    // The carriage return and the erase sequence clear the former line first, so a shorter one
    // leaves no remains of it.
    std::fprintf(stderr, "\r\033[K%s  %5.1f%%  %s/%s  %s/s  %s left", name.c_str(), t.percent, sizeText(done).c_str(),
                 sizeText(size).c_str(), sizeText(speed).c_str(), left.c_str());
    std::fflush(stderr);
}

// done and size are t.done and t.size for a folder too, unlike in drawProgress, which prefers the
// folder's totals; percent is passed on as the view has it.
Json::Value progressObject(const std::string& argument, const TransferView& t) {
    Json::Value p(Json::objectValue);
    p["event"] = "progress";
    p["path"] = argument;
    p["done"] = static_cast<Json::UInt64>(std::min(t.done, t.size));
    p["size"] = static_cast<Json::UInt64>(t.size);
    p["percent"] = t.percent;
    p["speed"] = t.speed;
    if (t.folder) {
        p["files"] = t.filesDone;
        p["current"] = t.displayPath;
    }
    return p;
}

// Optional parts are left out rather than sent empty: no errno and error for a system error of 0,
// no file when none is named.
Json::Value reasonObject(const FailureReason& r) {
    Json::Value reason(Json::objectValue);
    reason["origin"] = originWord(r.origin);
    if (r.systemError != 0) {
        reason["errno"] = r.systemError;
        reason["error"] = systemErrorText(r.systemError);
    }
    if (!r.file.empty())
        reason["file"] = r.file;
    return reason;
}

// With a zero timeout sigtimedwait returns at once: the signal's number if one is pending, which
// it also takes off the queue, otherwise -1. This relies on the signals being blocked, as runSend
// arranges.
bool interrupted(const sigset_t& signals) {
    const timespec now{0, 0};
    return sigtimedwait(&signals, nullptr, &now) > 0;
}

// Counts successful paths only; a folder adds its filesDone, a single file adds 1.
struct Totals {
    std::size_t sent = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

}  // namespace

int runSend(SettingsStore& options, const SendArguments& args) {
    const PeerLookup peer = lookUpPeer(args.peer);
    if (!peer.found) {
        std::fprintf(stderr, "velumo-cli send: %s\n", peer.error.c_str());
        return kSendUsage;
    }
    const std::string& address = peer.address;

    // Ctrl+C and SIGTERM are taken here, between looks at the transfer; the
    // sending threads inherit the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool progressShown = !args.quiet && !args.json && ::isatty(STDERR_FILENO) == 1;
    // Comes after the mask is set: a thread started earlier would keep the stop signals unblocked,
    // and their default action would end the process in the middle of a transfer.
    Session session(options);
    bool allSent = true;
    bool someSkipped = false;
    bool cancelled = false;
    Totals totals;
    const std::size_t count = args.paths.size();

    // Serves both paths refused by checkSendable and transfers that ended badly, which is why a
    // refusal is wrapped in a TransferView. In text mode the reason goes to both output streams,
    // with --json to standard output alone.
    auto failed = [&](const std::string& argument, const TransferView& t) {
        allSent = false;
        const std::string why = failureText(t);
        if (args.json) {
            Json::Value result(Json::objectValue);
            result["event"] = "failed";
            result["path"] = argument;
            result["message"] = t.message.empty() ? why : shownCoreText(t.message);
            result["reason"] = reasonObject(t.reason);
            printJson(result);
            return;
        }
        std::printf("failed %s: %s\n", argument.c_str(), why.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "velumo-cli send: %s: %s\n", argument.c_str(), why.c_str());
    };

    for (std::size_t i = 0; i < count && !cancelled; ++i) {
        const std::string& argument = args.paths[i];
        std::error_code ec;
        // "." and ".." are removed by text alone; if no absolute path can be made, the argument is
        // used as typed. Reports keep naming the argument.
        std::filesystem::path full = std::filesystem::absolute(argument, ec);
        const std::string path = ec ? argument : full.lexically_normal().string();

        if (const SendablePath checked = checkSendable(path); !checked.sendable) {
            TransferView refused;
            refused.state = TransferState::kFailed;
            refused.reason = checked.reason;
            refused.message = checked.notKind;
            failed(argument, refused);
            continue;
        }
        // Sent as they are: a Linux receiver stores them, a Windows one may not.
        for (const std::string& line : windowsNameWarningLines({path}))
            std::fprintf(stderr, "warning: %s\n", line.c_str());

        TransferView task = session.sendOne({address, peer.name, args.port}, path);
        const TransferId id = task.id;
        int graceLeft = kCancelGraceMs;
        auto lastJson = std::chrono::steady_clock::now();
        for (bool ended = false; !ended;) {
            // The end is asked for before the poll, so the view read afterwards is the final one.
            // Polled first, task could keep a state from before the end.
            ended = session.waitEnded(id, kRefreshMs);
            // The first stop signal asks for a cancel. Each later round takes 100 off graceLeft;
            // on the 20th it reaches 0 and abort is called, then again in each round until the
            // transfer ends.
            if (!ended && !cancelled && interrupted(stopSignals)) {
                cancelled = true;
                session.cancel(id);  // the receiver keeps what it has
            } else if (!ended && cancelled && (graceLeft -= kRefreshMs) <= 0) {
                session.abort(id);
            }
            const SessionSnapshot snapshot = session.poll();
            // A transfer missing from the snapshot leaves the last known view in place.
            if (const TransferView* now = snapshot.find(id))
                task = *now;
            if (ended)
                break;
            if (progressShown)
                drawProgress(countPrefix(i, count), argument, task);
            if (args.json && std::chrono::steady_clock::now() - lastJson >= kJsonProgressEvery) {
                lastJson = std::chrono::steady_clock::now();
                printJson(progressObject(argument, task));
            }
        }
        // Catches a signal that came as the transfer was ending; otherwise the next path would
        // still be started.
        cancelled = cancelled || interrupted(stopSignals);

        if (progressShown) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
        const bool sent = task.state == TransferState::kDone;
        const std::uint64_t bytes = task.folder ? task.bytesDone : task.size;
        const std::uint64_t files = task.folder ? task.filesDone : 1;
        if (sent) {
            ++totals.sent;
            totals.files += files;
            totals.bytes += bytes;
        }
        if (args.json) {
            if (sent) {
                Json::Value result(Json::objectValue);
                result["event"] = "sent";
                result["path"] = argument;
                result["files"] = static_cast<Json::UInt64>(files);
                result["bytes"] = static_cast<Json::UInt64>(bytes);
                Json::Value skipped(Json::arrayValue);
                for (const SkippedPath& e : task.skipped) {
                    Json::Value s(Json::objectValue);
                    s["path"] = e.path;
                    s["reason"] = e.reason;
                    skipped.append(s);
                }
                result["skipped"] = skipped;
                printJson(result);
            } else {
                failed(argument, task);
            }
            someSkipped = someSkipped || !task.skipped.empty();
            continue;
        }
        if (sent && !args.quiet) {
            std::string what = sizeText(bytes);
            if (task.folder)
                what = std::to_string(files) + " files, " + what;
            std::printf("sent %s (%s)\n", argument.c_str(), what.c_str());
        } else if (!sent) {
            failed(argument, task);
        }
        // Listed even with --quiet, and also for a path that failed.
        for (const SkippedPath& e : task.skipped) {
            someSkipped = true;
            std::printf("skipped %s: %s\n", e.path.c_str(), e.reason.c_str());
        }
        std::fflush(stdout);
    }
    if (count > 1 && !args.quiet && !args.json)
        std::printf("total: %zu of %zu paths sent (%llu files, %s)\n", totals.sent, count,
                    static_cast<unsigned long long>(totals.files), sizeText(totals.bytes).c_str());
    std::fflush(stdout);
    if (cancelled)
        std::fprintf(stderr, "velumo-cli send: cancelled\n");
    // Failure outranks skipped entries: a run with both returns kSendFailed. So does a cancel,
    // even when each path tried had arrived.
    if (!allSent || cancelled)
        return kSendFailed;
    return someSkipped ? kSendSkippedEntries : kSendAllSent;
}

}  // namespace velumo
