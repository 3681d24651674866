/*
 * Lets another process ask the running instance for its host list over a local pipe. The service
 * answers each client with the number of hosts and then one message per host; the asking side
 * reads that many and returns either the complete list or none. Both sides share the encoding
 * here, so a change to the fields must be made in encodeKnownHost(), decodeKnownHost() and the
 * field count together.
 */
#include "server/host_query.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "app/message_pipe.h"
#include "app/pipe_server.h"
#include "hosts/host_table.h"

namespace velumo {
namespace {

constexpr char kSeparator = '\0';
// Bounds one message: four fields of a host record with room to spare.
constexpr int kMessageBytes = 4096;
constexpr int kBusyRetryMs = 50;
constexpr int kAbsentRetryMs = 1000;
// A host's message: identity key, name, online "0" or "1", version.
constexpr std::size_t kKnownHostFields = 4;
// The first message, the number of hosts, in decimal digits; more would
// overflow the count.
constexpr std::size_t kCountDigits = 9;

// Gives at least one field, even for an empty message, and keeps empty ones: "a", two separators
// and "b" give "a", "" and "b". The views point into `message` and must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view message) {
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = message.find(kSeparator, from);
        fields.push_back(message.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return fields;
        from = at + 1;
    }
}

}  // namespace

std::vector<KnownHost> knownHosts(HostTable& table) {
    std::vector<KnownHost> hosts;
    // Held for the whole walk, since the cursor is state of the table that another user could
    // move. The result is made of copies and stays usable after the lock is gone.
    const auto lock = table.lock();
    table.cursorReset(CursorMode::All);
    while (auto item = table.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kSkipped)) {
        // A stored entry without an identity names no host.
        if (item->dwHostId == kOwnHostId || item->bRemoved || item->cGuid.empty())
            continue;
        KnownHost host;
        host.name = item->cHostName;
        host.address = item->cHostIp;
        host.online = item->bOnlineFlag != 0;
        // Both numbers zero leave the version empty; 2 and 1 give "2.1".
        if (item->bVerMain || item->bVerSec)
            host.version = std::to_string(item->bVerMain) + "." + std::to_string(item->bVerSec);
        hosts.push_back(std::move(host));
    }
    return hosts;
}

std::string encodeKnownHost(const KnownHost& host) {
    std::string message;
    for (const std::string* field : {&host.name, &host.address}) {
        message += field->substr(0, field->find(kSeparator));
        message += kSeparator;
    }
    message += host.online ? '1' : '0';
    message += kSeparator;
    message += host.version.substr(0, host.version.find(kSeparator));
    return message;
}

std::optional<KnownHost> decodeKnownHost(std::string_view message) {
    const std::vector<std::string_view> fields = fieldsOf(message);
    if (fields.size() != kKnownHostFields || (fields[2] != "0" && fields[2] != "1"))
        return std::nullopt;
    return KnownHost{std::string(fields[0]), std::string(fields[1]), fields[2] == "1", std::string(fields[3])};
}

HostQueryService::HostQueryService(HostTable& table) : table_(table) {}

HostQueryService::~HostQueryService() { stop(); }

bool HostQueryService::start(const std::string& folder) {
    // A server whose start failed also stays in server_, so stop() has to come before another
    // attempt.
    if (server_)
        return false;
    server_ = std::make_unique<PipeServer>(folder, kHostQueryPipeName, [this](MessagePipe& client) {
        // Taken once per client, before the count is sent, so the count and the messages after it
        // agree even if the table changes meanwhile.
        const std::vector<KnownHost> hosts = knownHosts(table_);
        auto send = [&client](const std::string& message) {
            return client.write(message.data(), static_cast<int>(message.size())) == static_cast<int>(message.size());
        };
        // The count first, so a client tells an answer cut short from a whole one.
        if (!send(std::to_string(hosts.size())))
            return;
        for (const KnownHost& host : hosts) {
            if (!send(encodeKnownHost(host)))
                return;  // the client went away
        }
    });
    return server_->start();
}

void HostQueryService::stop() {
    if (server_)
        server_->stop();
    server_.reset();
}

std::optional<std::vector<KnownHost>> askRunningInstance(const std::string& folder, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Between two clients the pipe has no name for a moment: a missing name
    // is tried again briefly, a busy pipe until the deadline.
    const auto absentDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kAbsentRetryMs));
    MessagePipe pipe(folder);
    while (!pipe.open(kHostQueryPipeName)) {
        const int error = pipe.lastError();
        const auto now = std::chrono::steady_clock::now();
        const bool absent = error == ENOENT || error == ECONNREFUSED;
        // With a timeout of 5000 ms, a missing name is given up after 1000 ms and a busy pipe
        // after 5000 ms. Any other error ends the attempt at once.
        if ((error != EAGAIN && !absent) || now >= deadline || (absent && now >= absentDeadline))
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
    }
    pipe.setIoTimeout(timeoutMs);
    std::string buffer(kMessageBytes, '\0');
    // The view returned points into the shared buffer and holds only until the next call; the
    // count and each host are copied out before that.
    auto next = [&]() -> std::optional<std::string_view> {
        const int n = pipe.read(buffer.data(), kMessageBytes);
        if (n <= 0)
            return std::nullopt;
        return std::string_view(buffer.data(), static_cast<std::size_t>(n));
    };
    const std::optional<std::string_view> header = next();
    std::size_t count = 0;
    if (!header || header->empty() || header->size() > kCountDigits ||
        header->find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Cannot throw: the header is one to nine digits, at most 999999999, which fits an unsigned
    // long even of 32 bits.
    count = std::stoul(std::string(*header));
    std::vector<KnownHost> hosts;
    // A count of 0 gives an empty list, which differs from none: the instance answered but knows
    // no hosts.
    while (hosts.size() < count) {
        const std::optional<std::string_view> message = next();
        if (!message)
            return std::nullopt;
        std::optional<KnownHost> host = decodeKnownHost(*message);
        if (!host)
            return std::nullopt;
        hosts.push_back(std::move(*host));
    }
    return hosts;
}

}  // namespace velumo
