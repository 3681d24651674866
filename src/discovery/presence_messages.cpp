#include "discovery/presence_messages.h"

#include "platform/encoding.h"
#include "platform/little_endian.h"

#include <vector>

namespace velumo {
namespace {

// Digits run from '0' (48) to '~' (126), so a single character holds 0 to 78 and a byte value
// needs at most two.
constexpr std::uint32_t kBase = 79;
constexpr char kFirstDigit = '0';

// Field widths of the host record (text plus its NUL).
constexpr std::size_t kGuidWidth = 17;
constexpr std::size_t kEGuidWidth = 20;
constexpr std::size_t kHostNameWidth = 30;
constexpr std::size_t kTelWidth = 20;
constexpr std::size_t kMobileWidth = 14;
constexpr std::size_t kAddrListWidth = 64;
constexpr std::size_t kComputerNameWidth = 100;
constexpr std::size_t kWorkGroupWidth = 64;

// The GB18030 bytes of `utf8` as a fixed field of `width` bytes holds them.
std::string fieldText(const std::string& utf8, std::size_t width) {
    // Passing through a fixed field cuts the text exactly as the binary record would, so both
    // forms carry the same value.
    std::vector<char> field(width);
    copyFixedGb(field.data(), width, toGb18030(utf8));
    return readFixed(field.data(), width);
}

// At most `limit` bytes of received GB18030 text, cut between characters,
// as UTF-8.
std::string takeText(std::string_view gb, std::size_t limit) {
    if (gb.empty())
        return {};
    // One byte more than the limit, for the closing NUL.
    std::vector<char> field(limit + 1);
    copyFixedGb(field.data(), field.size(), gb);
    return fromGb18030(readFixed(field.data(), field.size()));
}

// A decimal number as sscanf's %d reads it, advancing `s`; false when there
// is none. Only the low 8 bits are ever kept, so huge values just wrap.
bool takeDecimal(std::string_view& s, std::uint32_t& out) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        negative = s[i++] == '-';
    const std::size_t digits = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        v = v * 10u + static_cast<std::uint32_t>(s[i++] - '0');
    // Without a digit `s` stays untouched, even if blanks or a sign were passed over.
    if (i == digits)
        return false;
    // Negation wraps: "-1" becomes 0xFFFFFFFF, and a caller that keeps the low byte gets 255.
    out = negative ? 0u - v : v;
    s.remove_prefix(i);
    return true;
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
    // An empty value drops the whole line. The reader sees no difference, since
    // TextMessage::value() returns empty text for a missing key as well.
    if (value.empty())
        return;
    out += key;
    out += ':';
    out += value;
    out += '\n';
}

}  // namespace

// The code takes bytes 0 to 3 in little-endian order and the other fields one byte each.
// counterSync() reads those first four bytes on their own, so the code has to stay in front, and
// decode() has to use the same offsets.
SyncHeader::Image SyncHeader::encode() const {
    Image image{};
    le::putI32(image.data(), code);
    image[4] = edition;
    image[5] = verMain;
    image[6] = verSec;
    image[7] = heldCounter;
    image[8] = ownCounter;
    return image;
}

SyncHeader SyncHeader::decode(std::span<const std::uint8_t, presence::kSyncHeaderSize> image) {
    SyncHeader h;
    h.code = le::getI32(image.data());
    h.edition = image[4];
    h.verMain = image[5];
    h.verSec = image[6];
    h.heldCounter = image[7];
    h.ownCounter = image[8];
    return h;
}

// `heldCounter` is the counter the sender has stored for the other side, while ownCounter comes
// from its own record. The receiver needs both to decide which records have to travel.
SyncHeader SyncHeader::of(const HostRecord& own, std::int32_t code, std::uint8_t heldCounter) {
    SyncHeader h;
    h.code = code;
    h.edition = own.bVerType;
    h.verMain = own.bVerMain;
    h.verSec = own.bVerSec;
    h.heldCounter = heldCounter;
    h.ownCounter = own.bChangeCount;
    return h;
}

std::string toBase79(std::uint32_t value) {
    std::string digits;
    // The loop body runs at least once, so 0 gives "0" and not empty text. For 100 the remainder
    // 21 gives 'E', then the quotient 1 gives '1', and the result is "1E".
    do {
        digits.insert(digits.begin(), static_cast<char>(kFirstDigit + value % kBase));
        value /= kBase;
    } while (value != 0);
    return digits;
}

// The reverse of toBase79(): "1E" is 1 * 79 + 21 = 100. Empty text gives 0, which is what a
// missing line turns into.
std::uint32_t fromBase79(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text)
        value = value * kBase + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - kFirstDigit);
    return value;
}

// Everything from the first NUL on is ignored, and so are lines without a colon. "G:abc", "N: Bob"
// and a blank line give G = "abc" and N = "Bob".
TextMessage TextMessage::parse(std::string_view bytes) {
    TextMessage m;
    bytes = bytes.substr(0, bytes.find('\0'));
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        std::string_view line = bytes.substr(0, lf);
        // A last line without a line feed is still taken; it uses up all that is left, which ends
        // the loop.
        bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r')
            value.remove_suffix(1);
        // When a key occurs twice, the later line wins.
        m.values_.insert_or_assign(std::string(line.substr(0, colon)), std::string(value));
    }
    return m;
}

// The view points into this message's map, so it must not be kept longer than the message.
std::string_view TextMessage::value(std::string_view key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string_view("") : std::string_view(it->second);
}

bool endsTextMessage(std::string_view bytes) {
    return bytes.ends_with(presence::kMessageEnd);
}

// Missing bytes count as zero: the two bytes 1 and 2 give 0x0201, which is 513.
std::int32_t leadingCode(const char* bytes, int count) {
    std::uint8_t code[4] = {};
    for (int i = 0; i < count && i < 4; ++i)
        code[i] = static_cast<std::uint8_t>(bytes[i]);
    return le::getI32(code);
}

// Text is recognised by a known letter before a colon, binary requests by their little-endian
// code. Two bytes are the minimum because the second one is looked at.
bool isPresenceMessage(const char* bytes, int count) {
    if (count < 2)
        return false;
    if (bytes[1] == ':') {
        switch (bytes[0]) {
        case 'S':
        case 'G':
        case 'R':
        case 'O':
        case '_':
            return true;
        default:
            break;
        }
    }
    const std::int32_t code = leadingCode(bytes, count);
    return code == presence::kSwapRequest || code == presence::kSyncRequest;
}

std::string buildInfoMessage(const HostRecord& r) {
    std::string out = "G:";
    // The G line is written without appendLine(), so the message starts with "G:" even if the
    // identity is empty.
    out += identityKey(fieldText(r.cGuid, kGuidWidth), fieldText(r.eGuid, kEGuidWidth));
    out += '\n';
    const std::string versionText = std::to_string(r.bVerMain) + "." + std::to_string(r.bVerSec);
    appendLine(out, "IPS", fieldText(r.cAddrList, kAddrListWidth));
    appendLine(out, "MN", fieldText(r.cComputerName, kComputerNameWidth));
    appendLine(out, "MOB", fieldText(r.cMobile, kMobileWidth));
    appendLine(out, "N", fieldText(r.cHostName, kHostNameWidth));
    appendLine(out, "S", toBase79(r.bChangeCount));
    appendLine(out, "T", toBase79(r.bVerType));
    appendLine(out, "TEL", fieldText(r.cTel, kTelWidth));
    appendLine(out, "V", versionText);
    appendLine(out, "W", fieldText(r.cWorkGroup, kWorkGroupWidth));
    // A cleared flag passes empty text and so produces no line; the reader takes only "1" as set.
    appendLine(out, "iCN", (r.bFlags & kHostFlagCN) ? "1" : "");
    appendLine(out, "iSL", (r.bFlags & kHostFlagSL) ? "1" : "");
    appendLine(out, "iSM", (r.bFlags & kHostFlagSM) ? "1" : "");
    // The extra line feed leaves a blank line as the end of the message.
    out += '\n';
    return out;
}

// Only the G line is required. Other missing lines give empty text, cleared flags or zero
// counters, and the address comes from the caller, not from the message.
std::optional<HostRecord> readInfoMessage(const TextMessage& m, std::string_view sender) {
    const std::string_view identity = m.value("G");
    if (identity.empty())
        return std::nullopt;
    HostRecord r;
    // The first "__" separates the two ids: "abc__xyz" gives cGuid "abc" and eGuid "xyz". Without
    // it the whole text is the cGuid and eGuid stays empty.
    if (const std::size_t split = identity.find("__"); split != std::string_view::npos) {
        r.cGuid = takeText(identity.substr(0, split), kGuidWidth - 1);
        r.eGuid = takeText(identity.substr(split + 2), kEGuidWidth - 1);
    } else {
        r.cGuid = takeText(identity, kGuidWidth - 1);
    }
    r.cHostName = takeText(m.value("N"), 29);
    r.cComputerName = takeText(m.value("MN"), 29);
    r.cTel = takeText(m.value("TEL"), 19);
    r.cMobile = takeText(m.value("MOB"), 13);
    r.cAddrList = takeText(m.value("IPS"), 63);
    r.cWorkGroup = takeText(m.value("W"), 63);
    r.cHostIp = std::string(sender);
    if (m.value("iSL") == "1")
        r.bFlags |= kHostFlagSL;
    if (m.value("iCN") == "1")
        r.bFlags |= kHostFlagCN;
    if (m.value("iSM") == "1")
        r.bFlags |= kHostFlagSM;
    // Only the low 8 bits are kept, so a received 300 is stored as 44.
    r.bChangeCount = static_cast<std::uint8_t>(fromBase79(m.value("S")));
    r.bVerType = static_cast<std::uint8_t>(fromBase79(m.value("T")));
    std::string_view version = m.value("V");
    std::uint32_t part = 0;
    // Each call advances `version`: "1.41" gives 1 and leaves ".41", then 41 follows once the dot
    // is removed. For "2" the second part keeps its default.
    if (takeDecimal(version, part)) {
        r.bVerMain = static_cast<std::uint8_t>(part);
        if (version.starts_with('.')) {
            version.remove_prefix(1);
            if (takeDecimal(version, part))
                r.bVerSec = static_cast<std::uint8_t>(part);
        }
    }
    return r;
}

// For an own counter of 100 and a held counter of 0 the lines are "S:1E" and "R:0", closed by a
// blank line.
std::string buildCounterCheck(std::uint8_t ownCounter, std::uint8_t heldCounter) {
    return "S:" + toBase79(ownCounter) + "\nR:" + toBase79(heldCounter) + "\n\n";
}

bool predatesOnlineFlag(const HostRecord& r) {
    return r.bVerMain <= 1 && r.bVerSec < kFirstMinorWithOnlineFlag;
}

bool takesOfflineNotice(const HostRecord& r) {
    return r.bVerMain != 1 || r.bVerSec >= kFirstMinorWithOfflineNotice;
}

}  // namespace velumo
