#include "app/pipe_server.h"

#include "platform/encoding.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace velumo {
namespace {

// Writes the low byte first whatever the host's byte order: 20 becomes 14 00 00 00.
void putLe32(uint8_t* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Diagnostics go to standard error, and only when asked for.
void debugLine(const std::string& pipe, const char* what) {
    const char* debug = std::getenv("VELUMO_DEBUG");
    if (debug && std::strcmp(debug, "1") == 0)
        std::fprintf(stderr, "pipe %s: %s\n", pipe.c_str(), what);
}

}  // namespace

PipeServer::PipeServer(std::string folder, std::string pipeName, Session session)
    : folder_(std::move(folder)), name_(std::move(pipeName)), session_(std::move(session)) {}

PipeServer::~PipeServer() {
    stop();
}

bool PipeServer::start() {
    if (thread_.joinable() || stop_.stopping())
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool PipeServer::stop(int timeoutMs) {
    stop_.stop();
    wake_.signal();
    if (!thread_.joinable())
        return true;
    const bool inTime = finished_.wait(timeoutMs);
    thread_.join();
    return inTime;
}

void PipeServer::run() {
    while (!stop_.stopping()) {
        MessagePipe pipe(folder_);
        pipe.setWake(&wake_);
        if (!pipe.create(name_, kPipeBufferSize, kPipeBufferSize) || !pipe.accept()) {
            pipe.close();
            pollfd p{wake_.fd(), POLLIN, 0};
            ::poll(&p, 1, kRetryWaitMs);
            continue;
        }
        if (stop_.stopping())
            break;
        try {
            session_(pipe);
        } catch (const std::exception& e) {
            // One client's failed session must not end the pipe's thread.
            debugLine(name_, e.what());
        }
        pipe.close();
    }
    finished_.set();
}

PipeServer::Session userRecordSession(UserRecordHandler handler) {
    return [handler = std::move(handler)](MessagePipe& client) {
        std::array<uint8_t, kUserRecordSize> record{};
        uint8_t trailer = 0;
        client.read(record.data(), static_cast<int>(record.size()));
        if (client.lastError() == MessagePipe::kErrorWoken)
            return;
        client.read(&trailer, 1);
        if (client.lastError() == MessagePipe::kErrorWoken)
            return;
        handler(std::span<const uint8_t>(record), trailer);
    };
}

std::array<uint8_t, 20> menuStatusBlock(const MenuContent& content) {
    std::array<uint8_t, 20> block{};
    putLe32(block.data(), static_cast<uint32_t>(block.size()));
    // Value i starts at byte 4 + 4 * i, so the fourth ends at byte 19 and fills the block.
    for (std::size_t i = 0; i < content.status.size(); ++i)
        putLe32(block.data() + 4 + 4 * i, content.status[i]);
    return block;
}

PipeServer::Session menuSession(std::function<MenuContent()> content) {
    return [content = std::move(content)](MessagePipe& client) {
        const MenuContent menu = content();
        std::string text = toGb18030(menu.text);
        text.push_back('\0');
        const std::array<uint8_t, 20> block = menuStatusBlock(menu);
        uint8_t n[4], l[4];
        putLe32(n, static_cast<uint32_t>(text.size()));
        putLe32(l, static_cast<uint32_t>(block.size()));
        auto send = [&client](const void* data, std::size_t size) {
            return client.write(data, static_cast<int>(size)) == static_cast<int>(size);
        };
        // A client that goes away ends the session at the message it missed.
        if (send(n, sizeof n) && send(text.data(), text.size()) && send(l, sizeof l))
            send(block.data(), block.size());
    };
}

PublishResult publishUserRecord(const std::string& folder, const std::string& pipeName,
                                std::span<const uint8_t> record, uint8_t trailer,
                                const PublishRetry& retry, const StopSignal* stop,
                                const std::function<bool()>& giveUp) {
    PublishResult result;
    MessagePipe pipe(folder);
    while (result.attempts < retry.attempts) {
        if ((stop && stop->stopping()) || (giveUp && giveUp()))
            break;
        ++result.attempts;
        if (pipe.open(pipeName, MessagePipe::kAccessWrite)) {
            const int size = static_cast<int>(record.size());
            const bool whole = pipe.write(record.data(), size) == size &&
                               pipe.write(&trailer, 1) == 1;
            pipe.close();
            if (whole) {
                result.sent = true;
                return result;
            }
        }
        result.lastError = pipe.lastError();
        if (result.attempts >= retry.attempts)
            break;  // no point waiting after the last try
        if (stop)
            stop->wait(retry.waitMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(retry.waitMs));
    }
    return result;
}

}  // namespace velumo
