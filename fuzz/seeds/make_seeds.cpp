// Writes the seed inputs of every fuzz target under the folder given, one
// folder per target: small valid inputs built by the program's own encoders,
// so that a change of a record's layout changes its seeds with it.
//
//   make_seeds OUT
#include <sys/socket.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/announce_datagram.h"
#include "discovery/presence_messages.h"
#include "hosts/host_record.h"
#include "platform/encoding.h"
#include "server/host_query.h"
#include "support/presence_script.h"
#include "support/transfer_script.h"
#include "transfer/keys.h"
#include "transfer/protocol.h"
#include "transfer/records.h"

using namespace velumo;
using namespace velumo::fuzz;
namespace fs = std::filesystem;

namespace {

// Seeds are composed in memory as byte strings by small builders and reach the disk through one
// writer, which files them by target and name. main sets the output root below first, because
// everything that writes reads it. A transfer seed grows in steps: an offer describes a file, its
// control and data sides become sections, and the sections are joined into one script behind a
// flag byte. The other seeds are encoded records, hand-written texts, or messages behind the
// selector bytes of their target. Dictionaries come last and land beside the seed folders, one
// file per target.
fs::path out;

// Makes the target's folder on demand, so a new target needs no setup. A file of the same name is
// overwritten, so names must be unique within a target.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
    fs::create_directories(out / target);
    // Binary mode and the explicit size keep zero bytes, CRLF and high bytes exactly as built.
    std::ofstream(out / target / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Works for any record whose encode() gives a contiguous byte image with data() and size(). The
// image is kept in a local because the string is copied out of its memory. Encoders that return a
// bare std::array go through imageBytes instead.
template <class R>
std::string bytesOf(const R& r) {
    const auto image = r.encode();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// The byte order is left to encodeInt32, so codes, lengths and counts in the seeds follow the
// program's own layout.
std::string int32(std::int32_t v) {
    const Image<4> image = encodeInt32(v);
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// ---------------------------------------------------------------------------
// The receiving service

constexpr const char* kMachine = "ABCD1234EF";

// The three times are one constant, so repeated runs give the same description, and two offers
// with the same path and size describe the same file.
FileDescription fileOf(const std::string& path, std::uint64_t size) {
    FileDescription f;
    f.path = path;
    f.attributes = attr::kFile;
    f.creationTime = f.lastAccessTime = f.lastWriteTime = 133000000000000000ull;
    f.size = size;
    return f;
}

// One file as both of its connections present it. The announced size, the range and the content
// are separate on purpose: a seed may announce a large file and carry only a few bytes of it.
struct Offer {
    FileDescription file;
    std::string relativeFolder;
    TransferMode controlMode = TransferMode::kSingleFile;
    TransferMode dataMode = TransferMode::kDataOfSingleFile;
    RangeRecord range;    // what the data connection sends
    std::string content;  // the bytes of that range
    // The code that closes the control section. kWait goes with a data connection that follows;
    // the have_all seed replaces it and sends no data section.
    std::int32_t last = command::kWait;
};

// Starts out consistent: the size, a fresh range and the content all describe the whole file.
// Callers then change single fields, and changing content afterwards leaves the size and range as
// they were.
Offer offer(const std::string& path, const std::string& content, const std::string& relativeFolder = "") {
    Offer o;
    o.file = fileOf(path, content.size());
    o.relativeFolder = relativeFolder;
    // Both modes must switch together, since one goes into the control handshake and the other
    // into the data handshake of the same file.
    if (!relativeFolder.empty()) {
        o.controlMode = TransferMode::kFileInFolder;
        o.dataMode = TransferMode::kDataOfFileInFolder;
    }
    o.range = RangeRecord::fresh(content.size());
    o.content = content;
    return o;
}

std::string handshake(std::int32_t kind, TransferMode mode, const FileDescription& file) {
    Handshake h;
    h.kind = kind;
    h.connectionKey = kind == kDataConnection ? "issued-key" : "";  // the target puts the issued one in
    // Computed from the file and machine alone, not from the kind of connection, so the control
    // and data handshakes of one offer are keyed from equal inputs. That also holds for the two
    // offers of the resume seed.
    h.fileKey = fileKey(file, kMachine);
    h.mode = mode;
    h.machineId = kMachine;
    return int32(command::kHandshake) + bytesOf(h);
}

// Both connections send the same packet; only the code in front of it differs.
std::string fileInfo(std::int32_t code, const Offer& o) {
    FileInfoPacket p;
    p.file = o.file;
    p.relativeFolder = o.relativeFolder;
    return int32(code) + bytesOf(p);
}

// A section: the read-ahead byte, then the bytes.
std::string section(std::string_view bytes, std::uint8_t ahead = 0) {
    return std::string(1, static_cast<char>(ahead)) + std::string(bytes);
}

// Handshake, file description, then the closing code. The read-ahead value has to fit in the
// single byte that section writes.
std::string controlOf(const Offer& o) {
    return section(handshake(kControlConnection, o.controlMode, o.file) + fileInfo(command::kControlFileInfo, o) +
                       int32(o.last),
                   kHandshakePart / 8);
}

// The content follows the block header with no length of its own; the range in the header is what
// says how much belongs to it. Content shorter than the range therefore needs script::kFill, as in
// large_filled, which carries 16 bytes for more than a megabyte.
std::string dataOf(const Offer& o) {
    BlockHeader b;
    b.file = o.file;
    b.range = o.range;
    return section(handshake(kDataConnection, o.dataMode, o.file) + fileInfo(command::kDataFileInfo, o) +
                   int32(command::kBlock) + bytesOf(b) + o.content);
}

// Puts the flag byte first, then the sections with kCut between them: three sections have two
// cuts, and an empty list gives the flag byte alone. Nothing is escaped, so a section must not
// contain kCut itself.
std::string script(std::uint8_t flags, const std::vector<std::string>& sections) {
    std::string s(1, static_cast<char>(flags));
    for (std::size_t i = 0; i < sections.size(); ++i)
        s += (i ? std::string(kCut) : std::string()) + sections[i];
    return s;
}

// For "pics" the local path is C:\send\pics and the folder name is pics\, which is also how the
// relative folders of the files sent in it begin. 255 is the largest read-ahead the byte can hold.
std::string folderOpen(const std::string& name) {
    FolderRecord r;
    r.isFolder = 1;
    r.localPath = "C:\\send\\" + name;
    r.folderName = name + "\\";
    return section(int32(command::kFolder) + bytesOf(r), 255);
}

// Each put is one whole script. Within it a file's control section comes before its data section,
// and a folder's opening section before its files.
void receiveSeeds() {
    const std::string t = "receive_transfer";
    const Offer a = offer("C:\\data\\a.txt", "hello, world");
    put(t, "file", script(0, {controlOf(a), dataOf(a)}));

    // The range is fresh(0) and the content empty, so the data section ends right after the block
    // header.
    Offer empty = offer("C:\\data\\empty.txt", "");
    put(t, "empty_file", script(0, {controlOf(empty), dataOf(empty)}));

    Offer have = offer("C:\\data\\have.txt", "abc");
    have.last = command::kHaveAll;
    put(t, "have_all", script(0, {controlOf(have)}));

    // A first connection leaves part of it, the second resumes.
    const std::string big((1 << 20) + 10 * kChunkSize, 'q');
    // Both offers are built from the same path and size, so they describe one file; only the range
    // and content differ. The big string serves just for its length, as eight bytes replace it,
    // which keeps the seed small.
    Offer part = offer("C:\\data\\big.bin", big);
    part.content = "resumed ";
    Offer rest = offer("C:\\data\\big.bin", big);
    // Integer division rounds down to whole chunks, two chunks short of the cut. With made-up
    // numbers, chunks of 10 and a cut at 47 give (47 - 20) / 10 * 10 = 20. kCutShortAt must be at
    // least two chunks, or the difference falls below zero.
    rest.range.stored = (kCutShortAt - 2 * kChunkSize) / kChunkSize * kChunkSize;  // its first batch
    rest.content = "resumed ";
    put(t, "resume", script(script::kOneByOne | script::kFill | script::kFirstCutShort, {controlOf(part), dataOf(part), controlOf(rest), dataOf(rest)}));

    // Large enough to go through a pipe: the data grows to its range.
    Offer large = offer("C:\\data\\large.bin", std::string((1 << 20) + 5 * kChunkSize, 'L'));
    large.content = "0123456789abcdef";
    put(t, "large_filled", script(script::kFill, {controlOf(large), dataOf(large)}));

    // Files in flight in a folder, and its count once they have ended.
    const Offer f1 = offer("C:\\send\\pics\\one.jpg", "first", "pics\\");
    // This relative folder has no trailing backslash while the one above has, so both spellings
    // are among the seeds.
    const Offer f2 = offer("C:\\send\\pics\\sub\\two.jpg", "second file", "pics\\sub");
    // The closing 2 is the number of files sent, f1 and f2; adding a file here means changing it
    // too.
    put(t, "folder", script(script::kFolder, {folderOpen("pics"), controlOf(f1), dataOf(f1), controlOf(f2), dataOf(f2), section(int32(2))}));
    // A status code takes the place of the file count in the closing section.
    put(t, "folder_empty", script(script::kFolder, {folderOpen("nothing"), section(int32(folder_status::kEmpty))}));
    put(t, "folder_cancelled", script(script::kFolder, {folderOpen("gone"), controlOf(f1), dataOf(f1), section(int32(folder_status::kCancelled))}));

    // One-shot conversations.
    std::string gb = toGb18030("你好, a message");
    // The length is that of the converted GB18030 bytes, not of the characters or of the source
    // literal.
    put(t, "text", script(0, {section(int32(command::kText) + int32(static_cast<std::int32_t>(gb.size())) + gb, 1)}));
    // Announces the longest text allowed but carries only the short one, leaving the rest to
    // kFill.
    put(t, "text_at_bound", script(script::kFill, {section(int32(command::kText) + int32(kMaxTextLength) + gb)}));
    // More texts at once than all connections may read together.
    std::vector<std::string> texts(kMaxTexts, section(int32(command::kText) + int32(kMaxTextLength) + gb));
    put(t, "texts_together", script(script::kFill | script::kTextsTogether, texts));
    // One past the bound, with no text behind it: the length alone is what this seed is about.
    put(t, "text_too_long", script(0, {section(int32(command::kText) + int32(kMaxTextLength + 1))}));
    put(t, "probe", script(0, {section(int32(command::kProbe), 1)}));
    put(t, "capabilities", script(0, {section(int32(command::kCapabilities), 1)}));
    put(t, "no_request", script(0, {section(int32(command::kNoRequest))}));
    // Unsafe names are refused.
    const Offer up = offer("C:\\data\\..\\x.txt", "x", "..\\up");
    put(t, "unsafe", script(0, {controlOf(up), dataOf(up)}));
}

// ---------------------------------------------------------------------------
// Records, presence, small readers

HostItem hostItem() {
    HostItem h;
    h.cHostName = "pc-01";
    h.cTel = "123";
    h.cMobile = "456";
    h.cGuid = kMachine;
    h.eGuid = "WD-1";
    h.cHostIp = "192.168.1.2";
    h.cAddrList = "192.168.1.2;10.0.0.2;";
    h.cComputerName = "PC-01";
    h.cWorkGroup = "WORKGROUP";
    h.bVerType = 1;
    h.bVerMain = 1;
    h.bVerSec = 70;
    h.bOnlineFlag = 1;
    return h;
}

// The size comes from the array's type, so zero bytes inside a record are kept.
template <std::size_t N>
std::string imageBytes(const std::array<std::uint8_t, N>& image) {
    return std::string(reinterpret_cast<const char*>(image.data()), N);
}

void recordSeeds() {
    const std::string t = "record_decoders";
    put(t, "host_item", imageBytes(encodeItem(hostItem())));
    put(t, "host_record", imageBytes(encodeRecord(hostItem())));
    // The values are given by position, so they must follow the order of Handshake's fields; the
    // same goes for the two records below.
    put(t, "handshake", bytesOf(Handshake{kControlConnection, "", "0123456789abcdef0123456789abcdef", kProtocolVersion, TransferMode::kSingleFile, 0, kMachine}));
    put(t, "block_header", bytesOf(BlockHeader{fileOf("C:\\a.txt", 5), RangeRecord::fresh(5)}));
    put(t, "folder_record", bytesOf(FolderRecord{1, "C:\\send\\pics", "pics\\"}));
    put("host_list_change", "host_record", imageBytes(encodeRecord(hostItem())));
}

void presenceSeeds() {
    const std::string t = "presence_reader";
    put(t, "info", buildInfoMessage(hostItem()));
    put(t, "counter", buildCounterCheck(3, 2));
    put(t, "sync", imageBytes(SyncHeader::of(hostItem(), presence::kSyncRequest, 2).encode()));
    put(t, "alive", std::string_view(presence::kAliveProbe.data(), presence::kAliveProbe.size()));
    put(t, "base79", toBase79(123456789));
}

// The presence service: what senders write; the client: what peers answer.
void presenceExchangeSeeds() {
    namespace ps = presence_script;
    const std::string t = "presence_service";
    const HostItem own = hostItem();
    // The first byte packs two selectors: the sender in the low two bits, the answer flag from bit
    // 2 up. Sender 1 with flag 1 gives 1 | 4 = 5. A sender above 3 would run into the flag.
    auto service = [&](const std::string& name, int sender, int answerFlag, std::string_view bytes) {
        // The braces make a string of exactly these two characters; with parentheses the first
        // would be taken as a repeat count.
        put(t, name, std::string{static_cast<char>(sender | answerFlag << 2), 0} + std::string(bytes));
    };
    const std::string info = buildInfoMessage(own);
    const std::string record = imageBytes(encodeRecord(own));
    const std::string sync = imageBytes(SyncHeader::of(own, presence::kSyncRequest, 2).encode());
    service("info_stored", 0, 0, info);
    service("info_stranger_known_only", 1, 1, info);
    service("counter_stored", 0, 0, buildCounterCheck(5, 3));
    service("counter_contacted", 2, 0, buildCounterCheck(5, 3));
    service("alive", 0, 0, std::string_view(presence::kAliveProbe.data(), presence::kAliveProbe.size()));
    service("offline", 0, 0, std::string_view(presence::kOfflineNotice.data(), presence::kOfflineNotice.size()));
    // A sync is the header with the full host record right behind it; the next seed sends a header
    // alone, made from an empty item.
    service("sync_changed", 0, 0, sync + record);
    service("sync_same_stranger", 1, 0, imageBytes(SyncHeader::of(HostItem{}, presence::kSyncRequest, 0).encode()));
    service("swap", 0, 0, int32(presence::kSwapRequest) + record);
    service("answer_nothing", 0, 2, info);

    const std::string c = "presence_client";
    // Two selector bytes, the exchange and the address, then the peer's answer as it would arrive.
    auto client = [&](const std::string& name, ps::Exchange e, int address, std::string_view answer) {
        put(c, name, std::string{static_cast<char>(e), static_cast<char>(address)} + std::string(answer));
    };
    client("alive", ps::kAliveProbe, 0, int32(presence::kAlive));
    client("info", ps::kInfoExchange, 0, info);
    client("info_stranger", ps::kInfoExchange, 2, info);
    client("sync_received", ps::kCounterSync, 0,
           imageBytes(SyncHeader::of(own, presence::kAccepted, 0).encode()) + record);
    client("sync_not_ready", ps::kCounterSync, 1, int32(presence::kNotReady));
    client("swap", ps::kRecordSwap, 0, int32(presence::kAccepted) + record);
    client("service_probe", ps::kServiceProbe, 0, int32(command::kProbeAnswer));
}

void smallReaderSeeds() {
    put("announce_datagram", "announce", formatAnnounce({AnnounceKind::Announce, kMachine}));
    put("announce_datagram", "goodbye", formatAnnounce({AnnounceKind::Goodbye, kMachine}));

    const std::string q = "host_query_reply";
    const KnownHost one{"pc-01", "192.168.1.2", true, "1.70"};
    const KnownHost two{"笔记本", "192.168.1.3", false, ""};
    // The number of hosts comes first, then each host behind a 0x1e separator; an empty list is
    // just "0".
    put(q, "two_hosts", "2\x1e" + encodeKnownHost(one) + "\x1e" + encodeKnownHost(two));
    put(q, "none", "0");
    put(q, "host", encodeKnownHost(one));

    // A neighbour dump: a live neighbour, a failed one, the end.
    std::string dump(1, '\0');
    // Appends one netlink message to the dump: header, neighbour body, and one attribute holding
    // an IPv4 address.
    auto message = [&](std::uint16_t type, std::uint16_t state, std::uint32_t address) {
        // The vector starts zeroed, so fields not set below are 0. With a 12-byte ndmsg and an
        // 8-byte attribute the payload is 20 bytes, and the 16-byte header makes 36. That is a
        // multiple of 4, so the next message starts aligned, as netlink requires.
        std::vector<char> m(NLMSG_SPACE(NLMSG_ALIGN(sizeof(ndmsg)) + RTA_SPACE(4)));
        auto* h = reinterpret_cast<nlmsghdr*>(m.data());
        h->nlmsg_len = static_cast<std::uint32_t>(m.size());
        h->nlmsg_type = type;
        auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
        nd->ndm_family = AF_INET;
        nd->ndm_state = state;
        nd->ndm_ifindex = 1;
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
        a->rta_type = NDA_DST;
        // The attribute's length counts its own 4-byte header: 4 + 4 = 8.
        a->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(a), &address, 4);
        dump.append(m.data(), m.size());
    };
    // The address is copied as it lies in memory and must read in network order there: on a
    // little-endian machine 0x0201A8C0 is the bytes C0 A8 01 02, which is 192.168.1.2.
    message(RTM_NEWNEIGH, NUD_REACHABLE, 0x0201A8C0);
    message(RTM_NEWNEIGH, NUD_FAILED, 0x0301A8C0);
    // NLMSG_DONE marks the end of a netlink dump; the neighbour body is there only because the
    // helper adds one to each message.
    message(NLMSG_DONE, 0, 0);
    put("neighbour_dump", "dump", dump);

    put("xml_reader", "hostlist.xml",
        "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<hostlist>\n <item>\n  <cGuid>1234</cGuid>\n"
        "  <cHostName>pc-01</cHostName>\n  <cHostIp>192.168.1.2</cHostIp>\n </item>\n</hostlist>\n");
    // Covers both quote styles, a comment, an element closed in its own tag, and a "<" that is
    // plain text because it stands in CDATA.
    put("xml_reader", "cdata_comment.xml",
        "<?xml version=\"1.0\"?><!-- list --><hostlist a=\"1\" b='2'><item><cNiCheng><![CDATA[a<b]]>"
        "</cNiCheng></item><item/></hostlist>");
    put("ini_reader", "config.ini", "dll=savedir\n[dll]\nsavedir=/home/u/recv/\nport = 8683\n; c\n");
    // Mixes CRLF endings, blanks around the key, a quoted value and a # comment, where the seed
    // above uses plain newlines and a ; comment.
    put("ini_reader", "crlf.ini", "Server=Port\r\n[server]\r\n port = \"8686\" \r\n[dll]\r\n#x\r\nautorecv=2\r\n");
    put("http_response", "length.txt", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // Two chunks of 5 and 3 bytes, the second with an extension after its size, then the zero
    // chunk that ends the body: decoded it is "helloabc".
    put("http_response", "chunked.txt",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n");
    put("http_response", "redirect.txt", "HTTP/1.1 302 Found\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n");
    put("link_document", "one.json", "{\"c\":\"show\",\"u\":\"http://example.com/a\",\"t\":\"A & B\"}");
    put("link_document", "array.json", "[{\"u\":\"https://x.org/\",\"t\":\"<b>\"},{\"c\":\"hide\",\"u\":\"http://y/\",\"t\":\"y\"}]");
    put("link_document", "gb.txt", toGb18030("欢迎"));
}

// ---------------------------------------------------------------------------
// Dictionaries: the codes and texts of each format, from the same constants
// the program uses.

void dictionary(const std::string& target, const std::vector<std::string>& entries) {
    // Opens the file directly in the output root without creating that folder, so some seed must
    // have been written first.
    std::ofstream f(out / (target + ".dict"), std::ios::binary);
    std::set<std::string> written;
    for (const std::string& e : entries) {
        // Equal entries are written once. They arise easily in the transfer list, where a code may
        // have the same value as one of the mode numbers.
        if (!written.insert(e).second)
            continue;
        f << '"';
        // The byte must be unsigned: a negative char would be widened to int and print as ffffff80
        // instead of 80.
        for (unsigned char ch : e) {
            // Quote and backslash are escaped although printable, since they delimit and escape
            // entries in libFuzzer's dictionary format. A quote becomes \x22, a newline \x0a.
            if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
                f << ch;
            } else {
                // Four characters, such as \x0a, and the terminator.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", ch);
                f << hex;
            }
        }
        f << "\"\n";
    }
}

void dictionaries() {
    std::vector<std::string> transfer;
    // The elements of the braced list must all have one type, or the loop does not compile.
    for (std::int32_t code : {command::kBlock, command::kHandshake, command::kControlFileInfo,
                              command::kDataFileInfo, command::kEnd, command::kWait, command::kHaveAll,
                              command::kFolder, command::kNoRequest, command::kFileDone, command::kProbe,
                              command::kText, command::kCapabilities, kControlConnection, kDataConnection,
                              folder_status::kFileFailed, folder_status::kCancelled, folder_status::kEmpty,
                              kMaxTextLength, kMaxTextLength + 1, kChunkSize, kProtocolVersion})
        transfer.push_back(int32(code));
    for (int mode = 0; mode <= 5; ++mode)
        transfer.push_back(int32(mode));
    // With kCut as an entry the fuzzer can split a script or join on further sections, and the
    // path pieces let it build names that climb out of a folder.
    transfer.insert(transfer.end(), {std::string(kCut), "..", "\\", "C:\\", ".", "/", "\\..\\"});
    dictionary("receive_transfer", transfer);

    const std::vector<std::string> presenceTexts = {
        "G:", "N:", "T:", "M:", "E:", "V:", "U:", "S:", "R:", "O:", "_:", "_:1", "_:0", "\n", std::string(presence::kMessageEnd)};
    // One list serves the service, the client and the reader, as all three meet the same message
    // texts and codes.
    std::vector<std::string> presence = presenceTexts;
    for (std::int32_t code : {presence::kSyncRequest, presence::kSwapRequest, presence::kAccepted,
                              presence::kNotReady, presence::kAlive, command::kProbeAnswer})
        presence.push_back(int32(code));
    dictionary("presence_service", presence);
    dictionary("presence_client", presence);
    dictionary("presence_reader", presence);

    // Only the first seven bytes of each formatted datagram are kept, so the entries follow the
    // encoder's text but not its length.
    dictionary("announce_datagram", {formatAnnounce({AnnounceKind::Announce, "G"}).substr(0, 7),
                                     formatAnnounce({AnnounceKind::Goodbye, "G"}).substr(0, 7), "G:", "\n"});
    // The zero byte needs the explicit count: written as a literal "\0" it would become an empty
    // entry.
    dictionary("host_query_reply", {"\x1e", std::string(1, '\0'), "0", "1", "1.70"});
    dictionary("ini_reader", {"[", "]", "=", "\r\n", "\r", ";", "#", "\"", "'", "dll", "savedir"});
    dictionary("xml_reader", {"<?xml version=\"1.0\"?>", "<![CDATA[", "]]>", "<!--", "-->", "/>", "</", "&amp;",
                              "&#x", "&#", "<hostlist>", "<item>", "encoding=\"GB2312\""});
    dictionary("http_response", {"HTTP/1.1 200 OK\r\n", "HTTP/1.0 ", "Content-Length: ", "Transfer-Encoding: chunked",
                                 "Content-Encoding: gzip", "Location: ", "\r\n\r\n", "\r\n", "0\r\n\r\n"});
    dictionary("link_document", {"{", "}", "[", "]", "\"u\":", "\"t\":", "\"c\":", "\"show\"", "\"hide\"",
                                 "http://", "https://", "<", "&"});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUT\n");
        return 2;
    }
    // Must come before the calls below, which all write under it. dictionaries() stays last
    // because it relies on the root folder the seeds have created.
    out = argv[1];
    receiveSeeds();
    recordSeeds();
    presenceSeeds();
    presenceExchangeSeeds();
    smallReaderSeeds();
    dictionaries();
    return 0;
}
