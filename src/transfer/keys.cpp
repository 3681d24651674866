/*
 * Derives the textual keys that identify a file offer and a connection. A file's fingerprint is
 * hashed with the machine id to give the file key, and hashed again with that key to give the
 * temporary name suffix. Connection keys instead mix the peer, both identifiers, a tick and a
 * counter, which is the only state kept here.
 */
#include "transfer/keys.h"

#include <atomic>
#include <cstdio>

#include "platform/encoding.h"
#include "platform/tick.h"
#include "transfer/md5.h"

namespace velumo {
namespace {

std::atomic<std::int32_t> connectionCounter{0};

void appendDecimal(std::string& out, std::int32_t v) {
    // The longest value, -2147483648, takes 11 characters and the closing zero.
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%d", v);
    out.append(buf, static_cast<std::size_t>(n));
}

std::int32_t asSigned(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::int32_t highHalf(std::uint64_t v) { return asSigned(static_cast<std::uint32_t>(v >> 32)); }
std::int32_t lowHalf(std::uint64_t v) { return asSigned(static_cast<std::uint32_t>(v)); }

}  // namespace

// Creation and access times are left out, so merely reading a file does not change its keys.
std::string fileFingerprint(const FileDescription& file, std::string_view extra) {
    // The path exactly as the description's field carries it.
    char field[FileDescription::kPathField];
    // The round trip through the field cuts a long path just as encoding does, so a decoded
    // description gives the same text.
    copyFixedGb(field, sizeof field, toGb18030(file.path));
    std::string text = readFixed(field, sizeof field);
    appendDecimal(text, asSigned(file.attributes));
    appendDecimal(text, highHalf(file.lastWriteTime));
    appendDecimal(text, lowHalf(file.lastWriteTime));
    appendDecimal(text, highHalf(file.size));
    appendDecimal(text, lowHalf(file.size));
    // The limit counts bytes after conversion; a shorter text is taken whole.
    text += toGb18030(extra).substr(0, 20);
    return text;
}

std::string fileKey(const FileDescription& file, std::string_view machineId) {
    return md5Text(fileFingerprint(file, machineId));
}

std::string tempNameSuffix(const FileDescription& file, std::string_view fileKey) {
    return md5Text(fileFingerprint(file, fileKey));
}

std::string connectionKey(std::string_view peerAddress, std::uint32_t tick,
                          std::string_view fileKey, std::string_view machineId,
                          std::int32_t counter) {
    std::string text = toGb18030(peerAddress);
    text += ',';
    appendDecimal(text, asSigned(tick));
    text += ',';
    text += toGb18030(fileKey);
    text += ',';
    text += toGb18030(machineId);
    text += ',';
    appendDecimal(text, counter);
    return md5Text(text);
}

// fetch_add returns the old value, hence the added 1: the first key uses counter 1. Two keys
// issued within one tick still differ in their counter. Relaxed order is enough because no other
// data depends on it.
std::string issueConnectionKey(std::string_view peerAddress, std::string_view fileKey,
                               std::string_view machineId) {
    // Wraps like the 32-bit counter it stands for.
    const auto next = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(connectionCounter.fetch_add(1, std::memory_order_relaxed)) + 1u);
    return connectionKey(peerAddress, tickCount(), fileKey, machineId, next);
}

}  // namespace velumo
