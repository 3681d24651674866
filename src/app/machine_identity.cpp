/*
 * Turns a disk's serial and model, or a list of hardware addresses, into fixed identity numbers
 * and texts. Descriptor text is first cleaned by decodeDescriptorText(), which the probing code
 * calls; the serial then goes through diskNumberOf(), which adds an offset chosen by the model.
 * The three functions at the end join the probes to this arithmetic. Results serve as keys, so a
 * change to any step gives a machine a different identity.
 */
#include "app/machine_identity.h"

#include "app/machine_probe.h"

#include <algorithm>
#include <optional>

namespace velumo {
namespace {

// Character classes of the C locale, whatever locale the process runs in.
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(unsigned char c) { return isDigit(c) || isUpper(c) || isLower(c); }
bool isPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

int hexDigit(unsigned char c) {
    if (c == ' ')
        return 0;
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of a text in the hex-pair form, or nothing when it is not one.
std::optional<std::string> decodeHexPairs(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(static_cast<unsigned char>(text[i]));
        const int lo = hexDigit(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const auto b = static_cast<unsigned char>(hi * 16 + lo);
        // One unprintable byte rejects the whole hex reading: "1234" would give 0x12 first, so the
        // caller keeps it as literal text.
        if (b != 0 && !isPrintable(b))
            return std::nullopt;
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

std::string trimBlanks(std::string s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The remainder added to this offset is below 100000000 in size, so when it is not negative the
// leading digit of the disk number still shows which branch was taken. The match is
// case-sensitive.
int64_t modelOffset(std::string_view model) {
    if (model.find("IBM-") != std::string_view::npos)
        return 300000000;
    if (model.find("MAXTOR") != std::string_view::npos || model.find("Maxtor") != std::string_view::npos)
        return 400000000;
    if (model.find("WDC ") != std::string_view::npos)
        return 500000000;
    return 600000000;
}

}  // namespace

bool isAcceptableSerial(std::string_view serial) {
    return (!serial.empty() && isAlnum(static_cast<unsigned char>(serial[0]))) ||
           (serial.size() >= 20 && isAlnum(static_cast<unsigned char>(serial[19])));
}

std::string decodeDescriptorText(std::string_view text, bool swapDecodedPairs) {
    std::string out;
    if (auto bytes = decodeHexPairs(text)) {
        // For a serial, "3141" decodes to "1A" and the exchange below makes it "A1". With an odd
        // number of bytes the last one stays in place.
        out = std::move(*bytes);
        if (swapDecodedPairs)
            for (std::size_t i = 0; i + 1 < out.size(); i += 2)
                std::swap(out[i], out[i + 1]);
        // Swap first: a zero byte may sit in the odd half of the last word.
        out.resize(std::min(out.find('\0'), out.size()));
    } else {
        for (unsigned char c : text)
            if (!isPrintable(c))
                return {};
        out.assign(text);
    }
    return trimBlanks(std::move(out));
}

int64_t diskNumberOf(std::string_view serial, std::string_view model, std::string* companion) {
    if (serial.empty())
        return kNoDiskNumber;
    uint64_t value = 0;  // wraps on long serials, as the number always has
    // A serial whose first byte is 0x80 or above skips the digits: value stays 0, the companion is
    // not written and the result is the model's offset alone.
    if (static_cast<unsigned char>(serial[0]) < 0x80) {
        std::string text;
        // Western Digital serials share a "WD-W" prefix and one more letter.
        const std::size_t start = serial.starts_with("WD-W") ? 5 : 0;
        for (std::size_t i = start; i < serial.size(); ++i) {
            const auto c = static_cast<unsigned char>(serial[i]);
            if (c == '-')
                continue;
            // Each character except '-' shifts the value by one decimal place, even one that adds
            // nothing, and letters count from 10 to 35. "A1B" gives 10, 101, 1021; "A_1" gives 10,
            // 100, 1001 with the companion "A1".
            value *= 10;
            // Remembered before the push so that, once the text holds 20 characters, a later
            // symbol does not pop a character that belongs there.
            const bool copied = text.size() < 20;
            if (copied)
                text.push_back(static_cast<char>(c));
            if (isDigit(c))
                value += c - '0';
            else if (isUpper(c))
                value += c - 'A' + 10;
            else if (isLower(c))
                value += c - 'a' + 10;
            else if (copied)
                text.pop_back();
        }
        if (companion)
            *companion = std::move(text);
    }
    // The remainder keeps the sign of the value seen as a signed number.
    return static_cast<int64_t>(value) % 100000000 + modelOffset(model);
}

uint32_t adapterNumberOf(const std::vector<HardwareAddress>& adapters) {
    for (const HardwareAddress& a : adapters) {
        if (a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0)
            continue;
        // 00:11:22:33:44:55 gives 0x22334455. Widening to uint32_t before the shift keeps a high
        // first byte out of the sign bit of an int.
        return (uint32_t{a[2]} << 24) | (uint32_t{a[3]} << 16) | (uint32_t{a[4]} << 8) | a[5];
    }
    return 0;
}

// Uses the first adapter even if its last four bytes are zero, so text and number can come from
// different adapters. 00:11:22:33:44:55 gives "220033551144".
std::string adapterTextOf(const std::vector<HardwareAddress>& adapters) {
    if (adapters.empty())
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr int kOrder[] = {2, 0, 3, 5, 1, 4};
    std::string text;
    for (int i : kOrder) {
        text.push_back(kHex[adapters.front()[i] >> 4]);
        text.push_back(kHex[adapters.front()[i] & 0xF]);
    }
    return text;
}

int64_t diskNumber(std::string* companion, const std::string& root) {
    const DiskIdentity disk = readDiskIdentity(root);
    return diskNumberOf(disk.serial, disk.model, companion);
}

// The interface list is that of the running machine whatever root is; root serves to look up how
// each address was assigned.
uint32_t adapterNumber(const std::string& root) {
    return adapterNumberOf(identityAddresses(listLinkAdapters(), root));
}

std::string adapterText(const std::string& root) {
    return adapterTextOf(identityAddresses(listLinkAdapters(), root));
}

}  // namespace velumo
