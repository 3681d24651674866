#include "hosts/host_list_file.h"

#include "app/xml_document.h"
#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/entities.h"
#include "platform/folders.h"
#include "platform/tick.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

namespace velumo {
namespace {

// Widths of the fixed fields, terminating NUL included.
constexpr std::size_t kNameField = 30;  // cHostName, computer, host and user name
constexpr std::size_t kTelField = 20;
constexpr std::size_t kMobileField = 14;
constexpr std::size_t kGuidField = 17;
constexpr std::size_t kEGuidField = 20;
constexpr std::size_t kIpField = 16;
constexpr std::size_t kWorkGroupField = 64;
constexpr std::size_t kCompanyField = 128;
constexpr std::size_t kCidField = 73;
constexpr std::size_t kNiChengField = 19;

// Where the intake's checked texts sit in the record image.
constexpr std::size_t kNameOffset = 4;
constexpr std::size_t kIpOffset = 105;
constexpr std::size_t kWorkGroupOffset = 285;

constexpr std::string_view kUngrouped = "未分组";
constexpr std::uint8_t kSourceSeen = kSourceContacted | kSourceReached;
constexpr std::uint8_t kSourceOnline = kSourceDefault | kSourceSeen;
constexpr std::uint8_t kMergedFlags = kHostFlagSL | kHostFlagSM;
// Adapter numbers that more than one machine reports.
constexpr std::uint32_t kSharedAdapterNumbers[] = {1, 600000000};

// `utf8` as it reads back from a field of `field` bytes.
std::string fit(std::string_view utf8, std::size_t field) {
    std::string buf(field, '\0');
    copyFixedGb(buf.data(), field, toGb18030(utf8));
    return fromGb18030(readFixed(buf.data(), field));
}

std::string escapeXml(std::string_view text) { return escapeXmlText(text); }

// A text of the file (GB18030 with references) as it fits the field.
std::string fileText(std::string_view raw, std::size_t field) {
    return fit(unescapeXmlText(fromGb18030(raw)), field);
}

std::string childText(const XmlElement& item, std::string_view name, std::size_t field) {
    const XmlElement* child = item.findChild(name);
    return child ? fileText(child->value(), field) : std::string();
}

// Decimal, fractions cut off; what does not fit a byte keeps its low byte.
std::uint8_t childNumber(const XmlElement& item, std::string_view name, std::uint8_t absent) {
    const XmlElement* child = item.findChild(name);
    if (!child)
        return absent;
    std::string_view text = child->value();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '+'))
        text.remove_prefix(1);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (!std::isfinite(value) || std::fabs(value) >= std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(value));
}

void element(std::string& out, std::string_view indent, std::string_view name, std::string_view value) {
    out += indent;
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\r\n";
}

void element(std::string& out, std::string_view indent, std::string_view name, int value) {
    element(out, indent, name, std::to_string(value));
}

bool isGenericAccount(std::string_view user) {
    std::string lower(user);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower == "administrator" || lower == "guest" || lower == "admin";
}

// Length of a NUL-terminated text in a field of the image; none when the
// field holds no NUL.
std::optional<std::size_t> fieldLength(const HostItemImage& image, std::size_t offset,
                                       std::size_t size) {
    const void* nul = std::memchr(image.data() + offset, 0, size);
    if (!nul)
        return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (image.data() + offset));
}

bool editionAccepted(std::uint8_t own, std::uint8_t theirs, int isAnswer, bool addressIsKey) {
    if (theirs == own)
        return true;
    const auto related = [](std::uint8_t e) { return e == 1 || e == 6; };
    if (related(own) && (theirs == 0 || related(theirs)))
        return true;
    switch (isAnswer) {
    case 1: return true;
    case 0:
    case 2: return addressIsKey;
    default: return false;
    }
}

std::optional<HardwareAddress> machineIdAddress() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (!(in >> id) || id.size() < 12)
            continue;
        HardwareAddress address{};
        bool valid = true;
        bool anySet = false;
        for (std::size_t i = 0; i < address.size() && valid; ++i) {
            const auto r = std::from_chars(id.data() + 2 * i, id.data() + 2 * i + 2, address[i], 16);
            valid = r.ec == std::errc() && r.ptr == id.data() + 2 * i + 2;
            anySet = anySet || address[i] != 0;
        }
        if (valid && anySet)
            return address;
    }
    return std::nullopt;
}

}  // namespace

OwnHostSource OwnHostSource::thisMachine() {
    OwnHostSource s;
    s.diskNumber = [](std::string* companion) { return velumo::diskNumber(companion); };
    s.adapterNumber = [] { return velumo::adapterNumber(); };
    s.adapterText = [] { return velumo::adapterText(); };
    s.lastResortAddress = machineIdAddress;
    s.hostName = [] { return velumo::hostName(); };
    s.userName = [] { return velumo::userName(); };
    return s;
}

OwnIdentity ownIdentity(const OwnHostSource& source, std::string_view previousGuid) {
    std::string guid(previousGuid);
    std::string second;  // the disk's companion text, else the adapter text
    const std::int64_t disk = source.diskNumber ? source.diskNumber(&second) : kNoDiskNumber;
    std::uint32_t adapter = 0;
    if (disk > 1 && disk != kNoDiskNumber) {
        guid = "M_" + std::to_string(disk);
    } else {
        adapter = source.adapterNumber ? source.adapterNumber() : 0;
        second = source.adapterText ? source.adapterText() : std::string();
        if (adapter != 0) {
            guid = "M_" + std::to_string(adapter);
        } else if (auto a = source.lastResortAddress ? source.lastResortAddress() : std::nullopt) {
            char text[32];
            std::snprintf(text, sizeof text, "M_%02X_%02X_%02X_%02X_%02X_%02X", (*a)[0], (*a)[1],
                          (*a)[2], (*a)[3], (*a)[4], (*a)[5]);
            guid = text;
        }
    }
    OwnIdentity id{fit(guid, kGuidField), fit(second, kEGuidField)};
    for (std::uint32_t shared : kSharedAdapterNumbers)
        if (adapter == shared && !id.cGuid.empty())
            id.cGuid[0] = 'X';
    return id;
}

HostListFile::HostListFile(HostTable& table, HostListSettings settings, OwnHostSource source)
    : table_(table), settings_(std::move(settings)), source_(std::move(source)) {
    if (!settings_.dataFolder.empty())
        path_ = std::filesystem::path(settings_.dataFolder) / kHostListFileName;
    table_.setOwnItem(&own_);
}

HostListFile::~HostListFile() {
    auto guard = table_.lock();
    if (table_.ownItem() == &own_)
        table_.setOwnItem(nullptr);
}

void HostListFile::setPath(const std::filesystem::path& path) {
    auto guard = table_.lock();
    if (!path.empty())
        path_ = path;
}

std::filesystem::path HostListFile::path() const {
    auto guard = table_.lock();
    return path_;
}

bool HostListFile::load() {
    // The machine is asked before the lock is taken: reading disks is slow.
    std::string previousGuid;
    {
        auto guard = table_.lock();
        previousGuid = own_.cGuid;
    }
    OwnIdentity id = ownIdentity(source_, previousGuid);
    if (!settings_.identity.empty())
        id = {fit(settings_.identity, kGuidField), std::string()};
    const std::string host = fit(source_.hostName ? source_.hostName() : std::string(), kNameField);
    const std::string user = fit(source_.userName ? source_.userName() : std::string(), kNameField);
    const std::filesystem::path exeFolder = settings_.executableFolder.empty()
                                                ? std::filesystem::path(modulePath()).parent_path()
                                                : std::filesystem::path(settings_.executableFolder);
    std::error_code ec;
    const bool serverInstalled = std::filesystem::exists(exeFolder / "fserver" / "fb_install.exe", ec);

    auto guard = table_.lock();
    own_.dwHostId = kOwnHostId;
    own_.cHostIp = std::string(kOwnAddress);
    own_.cWorkGroup = std::string(kUngrouped);
    own_.bOnlineFlag = 1;
    own_.bVerType = settings_.editionNumber;
    own_.bVerMain = kOwnVerMain;
    own_.bVerSec = kOwnVerSec;
    own_.bFlags = serverInstalled ? (own_.bFlags | kHostFlagSM)
                                  : (own_.bFlags & static_cast<std::uint8_t>(~kHostFlagSM));
    own_.cGuid = id.cGuid;
    own_.eGuid = id.eGuid;

    hostName_ = host;
    own_.cComputerName = host;
    own_.cHostName = host;
    userName_ = user;
    // Shared system accounts say nothing about the person: show the machine.
    if (!user.empty() && !isGenericAccount(user))
        own_.cHostName = user;

    try {
        XmlPathReader document;
        document.loadFile(path_);
        const XmlElement* hostlist = document.findByPath("/hostlist");
        if (!hostlist) {
            save();
            document.loadFile(path_);
            hostlist = document.findByPath("/hostlist");
        }
        if (!hostlist) {
            lastError_ = "no hostlist element in " + path_.string();
            return false;
        }

        const std::pair<const char*, std::pair<std::string*, std::size_t>> attributes[] = {
            {"MacName", {&own_.cHostName, kNameField}},
            {"Tel", {&own_.cTel, kTelField}},
            {"Mobile", {&own_.cMobile, kMobileField}},
            {"CID", {&own_.cCid, kCidField}},
            {"CompanyName", {&own_.cCompany, kCompanyField}},
            {"WorkGroup", {&own_.cWorkGroup, kWorkGroupField}},
        };
        for (const auto& [name, target] : attributes) {
            const std::string raw = hostlist->attribute(name);
            if (!raw.empty())
                *target.first = fileText(raw, target.second);
        }

        ++own_.bChangeCount;

        if (hostlist->childrenNamed("item").empty()) {
            lastError_ = "no item element in " + path_.string();
            return false;
        }
        return loadItems(*hostlist);
    } catch (const std::exception& e) {
        lastError_ = std::string("reading ") + path_.string() + " failed: " + e.what();
        return false;
    }
}

bool HostListFile::loadItems(const XmlElement& hostlist) {
    bool ownSeen = false;
    for (const XmlElement* item : hostlist.childrenNamed("item")) {
        HostItem host;
        host.cGuid = childText(*item, "cGuid", kGuidField);
        host.eGuid = childText(*item, "eGuid", kEGuidField);
        if (!host.cGuid.empty() && host.cGuid == own_.cGuid && host.eGuid == own_.eGuid) {
            mergeOwnCopy();
            ownSeen = true;
            continue;
        }
        // Ids are handed out anew and every stored host starts offline, so
        // the file's dwHostId, bOnlineFlag, bLoginFlag and nSource are not read.
        host.cHostName = childText(*item, "cHostName", kNameField - 1);
        host.cWorkGroup = childText(*item, "cWorkGroup", kWorkGroupField - 1);
        host.cTel = childText(*item, "cTel", kTelField - 1);
        host.cMobile = childText(*item, "cMobile", kMobileField - 1);
        host.cHostIp = childText(*item, "cHostIp", kIpField);
        // This machine under an identity it had before (the identity=
        // setting changed): not another host, and it must not lend the own
        // entry its id.
        if (host.cHostIp == kOwnAddress)
            continue;
        if (std::string nick = childText(*item, "cNiCheng", kNiChengField); !nick.empty())
            host.cNiCheng = std::move(nick);
        host.bVerType = childNumber(*item, "bVerType", 1);
        host.bVerMain = childNumber(*item, "bVerMain", 0);
        host.bVerSec = childNumber(*item, "bVerSec", 0);
        host.nSource = kSourceFile;
        merge(host, HostListFile::AfterMerge::kKeepFile);
    }
    if (!ownSeen && own_.dwHostId != 0)
        mergeOwnCopy();
    return true;
}

void HostListFile::mergeOwnCopy() {
    HostItem copy = own_;
    copy.bOnlineFlag = 1;
    copy.nSource = kSourceOwn;
    merge(copy, HostListFile::AfterMerge::kKeepFile);
}

std::string HostListFile::documentBytes() const {
    auto guard = table_.lock();
    const HostItem& o = own_;
    std::string text;
    if (table_.cursorReset(CursorMode::All)) {
        text.reserve(400 * static_cast<std::size_t>(table_.total() + 1));
        text += "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist MacName=\"" +
                escapeXml(o.cHostName) + "\" WorkGroup=\"" + escapeXml(o.cWorkGroup) +
                "\" Guid=\"" + escapeXml(o.cGuid) + "\" Tel=\"" + escapeXml(o.cTel) +
                "\" Mobile=\"" + escapeXml(o.cMobile) + "\" CompanyName=\"" +
                escapeXml(o.cCompany) + "\" CID=\"" + escapeXml(o.cCid) + "\">\r\n";
        while (auto item = table_.cursorNextCopy(CursorMode::All, HostTable::OwnHost::kIncluded)) {
            if (item->bState == kHostStateRemoved)
                continue;
            text += "<item>\r\n";
            element(text, "\t", "dwHostId", static_cast<std::int32_t>(item->dwHostId));
            element(text, "\t", "cHostName", escapeXml(item->cHostName));
            element(text, "\t", "cHostIp", escapeXml(item->cHostIp));
            element(text, "\t", "cTel", escapeXml(item->cTel));
            element(text, "\t", "cMobile", escapeXml(item->cMobile));
            element(text, "\t", "bOnlineFlag", item->bOnlineFlag);
            element(text, "\t", "cWorkGroup", escapeXml(item->cWorkGroup));
            element(text, "\t", "nSource", item->nSource);
            element(text, "\t", "cGuid", escapeXml(item->cGuid));
            element(text, "\t", "bVerType", item->bVerType);
            element(text, "\t", "bVerMain", item->bVerMain);
            element(text, "\t", "bVerSec", item->bVerSec);
            element(text, "\t", "eGuid", escapeXml(item->eGuid));
            element(text, "\t", "cNiCheng", escapeXml(item->cNiCheng));
            text += "</item>\r\n";
        }
        text += "</hostlist>";
    } else {
        // The default file: only the own host, as the first start writes it.
        const std::string name = escapeXml(o.cHostName);
        const std::string group = escapeXml(o.cWorkGroup);
        const std::string guid = escapeXml(o.cGuid);
        text += "<?xml version=\"1.0\" encoding=\"gbk\"?>\t<hostlist MacName=\"" + name +
                "\" WorkGroup=\"" + group + "\" Guid=\"" + guid + "\">\r\n\t\t<item>\r\n";
        element(text, "\t\t\t", "dwHostId", static_cast<std::int32_t>(kOwnHostId));
        element(text, "\t\t\t", "cHostName", name);
        element(text, "\t\t\t", "cHostIp", kOwnAddress);
        element(text, "\t\t\t", "bOnlineFlag", 1);
        element(text, "\t\t\t", "bLoginFlag", 0);
        element(text, "\t\t\t", "cWorkGroup", group);
        element(text, "\t\t\t", "nSource", kSourceDefault);
        element(text, "\t\t\t", "cGuid", guid);
        element(text, "\t\t\t", "bVerType", settings_.editionNumber);
        element(text, "\t\t\t", "bVerMain", kOwnVerMain);
        element(text, "\t\t\t", "bVerSec", kOwnVerSec);
        element(text, "\t\t\t", "eGuid", escapeXml(o.eGuid));
        element(text, "\t\t\t", "cNiCheng", escapeXml(o.cNiCheng));
        text += "\t\t</item>\r\n\t</hostlist>";
    }
    // Windows peers write this file through a text-mode stream, which turns
    // each LF into CR LF; the templates already end their lines in CR LF.
    std::string bytes;
    const std::string gb = toGb18030(text);
    bytes.reserve(gb.size() + gb.size() / 16);
    for (char c : gb) {
        if (c == '\n')
            bytes += '\r';
        bytes += c;
    }
    return bytes;
}

bool HostListFile::save() {
    auto guard = table_.lock();
    if (path_.empty())
        return false;
    const std::string bytes = documentBytes();
    behind_ = false;
    savedAt_ = tickCount();
    return !bytes.empty() && writeFileAtomically(path_, bytes);
}

int HostListFile::merge(HostItem& record, AfterMerge after) {
    auto guard = table_.lock();
    const auto [stored, isNew] = table_.upsert(record);
    if (!stored)
        return -1;
    HostItem& p = *stored;

    if (record.nSource == kSourceDefault && !isNew) {
        // Hearsay: it may bring the address list, but not move a host that
        // we are talking to ourselves.
        if (record.bMultiAddr && record.cMultiAddr != p.cMultiAddr)
            p.cMultiAddr = record.cMultiAddr;
        p.bMultiAddr = record.bMultiAddr;
        if ((p.nSource & kSourceSeen) && p.bOnlineFlag)
            record.cHostIp = p.cHostIp;
    }
    if (record.cHostIp.empty())
        record.cHostIp = p.cHostIp;

    int result;
    if (!isNew && sameHost(record, p, AddressCheck::kCompared)) {
        result = p.bOnlineFlag ? -1 : -2;
    } else {
        p.cWorkGroup = record.cWorkGroup;
        p.cHostName = record.cHostName;
        p.cTel = record.cTel;
        p.cMobile = record.cMobile;
        p.cGuid = record.cGuid;
        p.eGuid = record.eGuid;
        p.cComputerName = record.cComputerName;
        // The own host stays at 127.0.0.1 whatever address it was seen at.
        if (own_.cGuid.empty() || p.cGuid != own_.cGuid)
            p.cHostIp = record.cHostIp;
        p.bVerMain = record.bVerMain;
        p.bVerSec = record.bVerSec;
        p.bVerType = record.bVerType;
        p.bState = 0;
        p.nSource |= record.nSource;
        p.bChangeCount = record.bChangeCount;
        p.bFlags = static_cast<std::uint8_t>((p.bFlags & ~kMergedFlags) | (record.bFlags & kMergedFlags));
        // Going offline: only what outlives a connection stays known.
        if (!record.bOnlineFlag && p.bOnlineFlag)
            p.nSource &= static_cast<std::uint8_t>(~kSourceOnline);
        p.bOnlineFlag = record.bOnlineFlag;
        table_.recount();
        result = static_cast<int>(p.dwHostId);
    }
    record.dwHostId = p.dwHostId;
    if (result != -1) {
        if (after == AfterMerge::kSave)
            save();
        else if (after == AfterMerge::kSaveLater)
            behind_ = true;
    }
    return result;
}

std::optional<HostItem> HostListFile::findAndCompare(const HostRecord& record) const {
    auto guard = table_.lock();
    const HostItem* stored = table_.findByKey(record.cGuid);
    if (stored && sameHost(record, *stored, AddressCheck::kCompared))
        return *stored;
    return std::nullopt;
}

std::optional<int> HostListFile::handleChangeMessage(std::span<const std::uint8_t> message, int isAnswer,
                                                     Moves moves, std::string* heldFrom) {
    HostItemImage image{};
    std::memcpy(image.data(), message.data(), std::min(message.size(), kHostRecordSize));

    const auto ip = fieldLength(image, kIpOffset, kIpField);
    const auto name = fieldLength(image, kNameOffset, kNameField);
    const auto group = fieldLength(image, kWorkGroupOffset, kWorkGroupField);
    if (!ip || *ip == 0 || !name || *name == 0 || !group)
        return std::nullopt;

    HostItem record = decodeItem(image);
    auto guard = table_.lock();
    const bool addressIsKey = table_.isKnown(std::nullopt, record.cHostIp);
    if (!editionAccepted(settings_.editionNumber, record.bVerType, isAnswer, addressIsKey))
        return std::nullopt;

    const std::size_t semicolon = record.cAddrList.find(';');
    if (semicolon != std::string::npos && semicolon + 1 < record.cAddrList.size()) {
        record.cMultiAddr = record.cAddrList;
        record.bMultiAddr = 1;
    } else {
        record.bMultiAddr = 0;
    }
    // Our own record comes only from this machine (the options page, a
    // sibling program of this user): the own entry's address is 127.0.0.1.
    // One that names us at any other address was heard from the network,
    // and nobody out there may rename or move this host.
    if (!own_.cGuid.empty() && record.cGuid == own_.cGuid && record.cHostIp != kOwnAddress)
        return std::nullopt;
    if (moves == Moves::kHeld) {
        if (auto from = table_.reachedHostAddress(record)) {
            if (heldFrom)
                *heldFrom = std::move(*from);
            return std::nullopt;
        }
    }
    return merge(record, gatherSaves_ ? AfterMerge::kSaveLater : AfterMerge::kSave);
}

void HostListFile::gatherSaves(bool on) {
    auto guard = table_.lock();
    gatherSaves_ = on;
}

bool HostListFile::saveIfDue(std::uint32_t minGapMs) {
    auto guard = table_.lock();
    if (!behind_ || tickCount() - savedAt_ < minGapMs)
        return false;
    return save();
}

HostItem HostListFile::ownItem() const {
    auto guard = table_.lock();
    return own_;
}

void HostListFile::updateOwnItem(const std::function<void(HostItem&)>& change) {
    auto guard = table_.lock();
    change(own_);
}

std::string HostListFile::hostName() const {
    auto guard = table_.lock();
    return hostName_;
}

std::string HostListFile::userName() const {
    auto guard = table_.lock();
    return userName_;
}

std::string HostListFile::lastError() const {
    auto guard = table_.lock();
    return lastError_;
}

}  // namespace velumo
