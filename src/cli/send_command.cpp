#include "cli/send_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/CFtsOption.h"
#include "cli/peer_lookup.h"
#include "server/session.h"
#include "transfer/windows_names.h"

namespace velumo {
namespace {

// After Ctrl+C a send has this long to stop by itself before it is cut off.
constexpr int kCancelGraceMs = 2000;
constexpr int kRefreshMs = 100;
constexpr int kLargestPort = 65535;
constexpr double kUnitStep = 1024.0;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 60 * kSecondsPerMinute;

int usage() {
    std::fprintf(stderr, "usage: velumo-cli send [--port N] ADDRESS|NAME PATH...\n");
    return kSendUsage;
}

bool parsePort(const std::string& text, int& port) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used != text.size() || value < 1 || value > kLargestPort)
            return false;
        port = value;
        return true;
    } catch (const std::logic_error&) {  // not a number, or out of range
        return false;
    }
}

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

std::string baseName(const std::string& path) {
    std::filesystem::path p(path);
    if (!p.has_filename())
        p = p.parent_path();
    return p.filename().string();
}

// One line, redrawn in place: name, percent, done of total, speed, time left.
void drawProgress(const std::string& argument, const TransferView& t) {
    // A folder counts as a whole where its size is known, as its percent does.
    const bool whole = t.folder && t.bytesTotal;
    const std::uint64_t size = whole ? t.bytesTotal : t.size;
    const std::uint64_t done = std::min(whole ? t.bytesSoFar : t.done, size);
    const std::uint32_t speed = t.speed;
    std::string name = baseName(argument);
    if (t.folder) {
        const std::string& current = t.displayPath;
        name += " (" + std::to_string(t.filesDone) + " files";
        if (current != argument && !current.empty())
            name += ", " + baseName(current);
        name += ")";
    }
    const std::string left = speed ? durationText((size - done) / speed) : "--:--";
    std::printf("\r\033[K%s  %5.1f%%  %s/%s  %s/s  %s left", name.c_str(), t.percent, sizeText(done).c_str(),
                sizeText(size).c_str(), sizeText(speed).c_str(), left.c_str());
    std::fflush(stdout);
}

bool interrupted(const sigset_t& signals) {
    const timespec now{0, 0};
    return sigtimedwait(&signals, nullptr, &now) > 0;
}

}  // namespace

int runSend(CFtsOption& options, const std::vector<std::string>& args) {
    int port = options.port.load();
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port") {
            if (i + 1 == args.size() || !parsePort(args[++i], port))
                return usage();
        } else if (a.starts_with("--port=")) {
            if (!parsePort(a.substr(7), port))
                return usage();
        } else if (a.starts_with("--")) {
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2)
        return usage();
    const PeerLookup peer = lookUpPeer(positional.front());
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

    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    Session session(options);
    bool allSent = true;
    bool someSkipped = false;
    bool cancelled = false;
    for (std::size_t i = 1; i < positional.size() && !cancelled; ++i) {
        const std::string& argument = positional[i];
        std::error_code ec;
        std::filesystem::path full = std::filesystem::absolute(argument, ec);
        const std::string path = ec ? argument : full.lexically_normal().string();

        // Sent as they are: a Linux receiver stores them, a Windows one may not.
        for (const NameWarning& w : windowsNameWarnings(path))
            std::fprintf(stderr, "warning: %s: %s\n", w.path.c_str(), w.why.c_str());

        TransferView task = session.sendOne({address, peer.name, port}, path);
        const TransferId id = task.id;
        int graceLeft = kCancelGraceMs;
        for (bool ended = false; !ended;) {
            ended = session.waitEnded(id, kRefreshMs);
            if (!ended && !cancelled && interrupted(stopSignals)) {
                cancelled = true;
                session.cancel(id);  // the receiver keeps what it has
            } else if (!ended && cancelled && (graceLeft -= kRefreshMs) <= 0) {
                session.abort(id);
            }
            const SessionSnapshot snapshot = session.poll();
            if (const TransferView* now = snapshot.find(id))
                task = *now;
            if (terminal && !ended)
                drawProgress(argument, task);
        }
        cancelled = cancelled || interrupted(stopSignals);

        if (terminal)
            std::printf("\r\033[K");
        if (task.state == TransferState::kDone) {
            std::string what = sizeText(task.folder ? task.bytesDone : task.size);
            if (task.folder)
                what = std::to_string(task.filesDone) + " files, " + what;
            std::printf("sent %s (%s)\n", argument.c_str(), what.c_str());
        } else {
            allSent = false;
            const std::string& message = task.message;
            std::printf("failed %s: %s\n", argument.c_str(), message.c_str());
            std::fflush(stdout);
            std::fprintf(stderr, "velumo-cli send: %s: %s\n", argument.c_str(), message.c_str());
        }
        for (const SkippedPath& e : task.skipped) {
            someSkipped = true;
            std::printf("skipped %s: %s\n", e.path.c_str(), e.reason.c_str());
        }
        std::fflush(stdout);
    }
    if (cancelled)
        std::fprintf(stderr, "velumo-cli send: cancelled\n");
    if (!allSent || cancelled)
        return kSendFailed;
    return someSkipped ? kSendSkippedEntries : kSendAllSent;
}

}  // namespace velumo
