#include "discovery/presence_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velumo {
namespace {

using namespace std::string_literals;

TEST(Base79, WritesAndReadsDigitsFrom0ToTilde) {
    struct Case {
        std::uint32_t value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "0"},
        {1, "1"},
        {70, "v"},
        {78, "~"},
        {79, "10"},
        {255, "3B"},
        {79 * 79 - 1, "~~"},
        {79 * 79, "100"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toBase79(c.value), c.text) << c.value;
        EXPECT_EQ(fromBase79(c.text), c.value) << c.text;
    }
    EXPECT_EQ(fromBase79(""), 0u);
    // Digits are not checked: a character below '0' counts negative.
    EXPECT_EQ(static_cast<std::uint8_t>(fromBase79("1/")), static_cast<std::uint8_t>(79 - 1));
}

TEST(TextMessage, SplitsLinesIntoKeysAndValues) {
    const TextMessage m = TextMessage::parse("G:abc\r\nN: \t name\nno colon here\nW:a:b\nS:1\nS:2\n\n");
    EXPECT_EQ(m.value("G"), "abc") << "one trailing CR is removed";
    EXPECT_EQ(m.value("N"), "name") << "leading blanks are skipped";
    EXPECT_EQ(m.value("W"), "a:b") << "the key ends at the first colon";
    EXPECT_EQ(m.value("S"), "2") << "a repeated key keeps its last value";
    // The line without a colon adds no key and the repeated S counts once, which leaves G, N, W
    // and S.
    EXPECT_EQ(m.keyCount(), 4u);
    EXPECT_FALSE(m.has("n")) << "keys are case-sensitive";
    EXPECT_EQ(m.value("X"), "");
}

TEST(TextMessage, TextWithoutLineEndIsOneLineEndingAtNul) {
    // The `s` suffix keeps the NUL and what follows it in the string. A plain literal would end
    // there, and S:5 would not even reach the parser.
    const TextMessage m = TextMessage::parse("_:1\0S:5\n"s);
    EXPECT_EQ(m.value("_"), "1");
    EXPECT_EQ(m.keyCount(), 1u);
    EXPECT_TRUE(endsTextMessage("S:1\nR:2\n\n"));
    EXPECT_FALSE(endsTextMessage("S:1\nR:2\n"));
}

TEST(PresenceMessage, ClaimedByTheFirstBytes) {
    struct Case {
        std::string bytes;
        bool claimed;
    };
    const std::vector<Case> cases = {
        {"S:", true},
        {"G:x", true},
        {"R:", true},
        {"O:", true},
        {"_:1\0"s, true},
        {"s:", false},
        {"X:", false},
        {"S", false},
        {"GET /", false},
        {"\xDB\x2B\0\0"s, true},   // 11227
        {"\xD8\x2B\0\0"s, true},   // 11224
        {"\xD8\x2B"s, true},       // the rest of the code is not there yet
        {"\xD9\x2B\0\0"s, false},  // 11225
        {"\xCC\x2B\0\0"s, false},  // 11212, the service probe of the file service
        {"\x02\0\0\0"s, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPresenceMessage(c.bytes.data(), static_cast<int>(c.bytes.size())), c.claimed) << c.bytes;
}

TEST(SyncHeader, TwelveLittleEndianBytes) {
    HostRecord own;
    own.bVerType = 6;
    own.bVerMain = 1;
    own.bVerSec = 70;
    own.bChangeCount = 9;
    const SyncHeader::Image image = SyncHeader::of(own, presence::kSyncRequest, 3).encode();
    // The code takes bytes 0 to 3. Type, main and secondary version follow, then the held counter
    // (3), the own counter (9) and three zero bytes.
    const SyncHeader::Image expected = {0xDB, 0x2B, 0, 0, 6, 1, 70, 3, 9, 0, 0, 0};
    EXPECT_EQ(image, expected);
    const SyncHeader back = SyncHeader::decode(image);
    EXPECT_EQ(back.code, 11227);
    EXPECT_EQ(back.heldCounter, 3);
    EXPECT_EQ(back.ownCounter, 9);
    // The counter goes out in base 79: 80 = 1 * 79 + 1, hence the digits 1 and 1.
    EXPECT_EQ(buildCounterCheck(80, 0), "S:11\nR:0\n\n");
}

HostRecord sampleRecord() {
    HostRecord r;
    r.cGuid = "M_512345678";
    r.eGuid = "AV12345678";
    r.cHostName = "李四";
    r.cComputerName = "pc-01";
    r.cMobile = "138";
    r.cAddrList = "10.0.0.5;10.1.0.5;";
    r.cWorkGroup = "未分组";
    r.bFlags = kHostFlagSM;
    r.bChangeCount = 80;
    r.bVerType = 6;
    r.bVerMain = 1;
    r.bVerSec = 70;
    return r;
}

TEST(InfoMessage, BuiltInKeyOrderWithGbTexts) {
    // Keys stand in byte order, which puts the lower-case iSM last. cTel is empty and the other
    // flags are unset in the sample, and they make no line. Names go out with two bytes per
    // character, while V is decimal, unlike S.
    const std::string expected =
        "G:M_512345678__AV12345678\n"
        "IPS:10.0.0.5;10.1.0.5;\n"
        "MN:pc-01\n"
        "MOB:138\n"
        "N:\xC0\xEE\xCB\xC4\n"
        "S:11\n"
        "T:6\n"
        "V:1.70\n"
        "W:\xCE\xB4\xB7\xD6\xD7\xE9\n"
        "iSM:1\n"
        "\n";
    EXPECT_EQ(buildInfoMessage(sampleRecord()), expected);
}

TEST(InfoMessage, ReadBackGivesTheCarriedFieldsAndTheSendersAddress) {
    HostRecord sent = sampleRecord();
    sent.bFlags = kHostFlagSL | kHostFlagCN | kHostFlagSM;
    sent.cTel = "555-1234";
    // Not carried: these stay zero.
    HostRecord expected = sent;
    sent.dwHostId = 7;
    sent.cHostIp = "10.0.0.5";
    sent.bOnlineFlag = 1;
    sent.nSource = 12;
    expected.cHostIp = "192.168.3.4";

    // The resulting cHostIp comes from the second argument; the one set in the sent record does
    // not travel.
    const auto got = readInfoMessage(TextMessage::parse(buildInfoMessage(sent)), "192.168.3.4");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
}

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += piece;
    return s;
}

TEST(InfoMessage, ReceivedFieldsAreCutToTheirSizesBetweenCharacters) {
    const std::string li = "\xC0\xEE";  // one two-byte character
    const std::string longText(40, 'n');
    // Sizes count the received bytes, not the UTF-8 result. N has 40 bytes and a limit of 29,
    // which leaves 14 characters or 28 bytes. W has 2 + 62 = 64 bytes; a cut at 63 would split the
    // 31st character, so 62 bytes remain.
    const auto got = readInfoMessage(
        TextMessage::parse("G:" + std::string(20, 'g') + "\nN:" + repeated(li, 20) + "\nMN:" + longText +
                           "\nTEL:" + longText + "\nMOB:" + longText + "\nIPS:" + std::string(70, '1') +
                           "\nW:xx" + repeated(li, 31) + "\n\n"),
        "10.0.0.1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cGuid, std::string(16, 'g'));
    EXPECT_EQ(got->eGuid, "");
    EXPECT_EQ(got->cHostName, repeated("李", 14)) << "29 bytes hold 14 whole characters";
    EXPECT_EQ(got->cComputerName, std::string(29, 'n'));
    EXPECT_EQ(got->cTel, std::string(19, 'n'));
    EXPECT_EQ(got->cMobile, std::string(13, 'n'));
    EXPECT_EQ(got->cAddrList, std::string(63, '1'));
    EXPECT_EQ(got->cWorkGroup, "xx" + repeated("李", 30)) << "63 bytes would cut a character in half";
}

TEST(InfoMessage, IdentityIsSplitAtTheFirstDoubleUnderscore) {
    struct Case {
        std::string g;
        std::string cGuid;
        std::string eGuid;
    };
    // Either half may be missing and then stays empty. Cutting comes after the split: the second
    // half alone shrinks from 25 to 19 bytes.
    const std::vector<Case> cases = {
        {"M_1__E_2", "M_1", "E_2"},
        {"M_1__E__2", "M_1", "E__2"},
        {"M_1", "M_1", ""},
        {"__E", "", "E"},
        {"M_1__" + std::string(25, 'e'), "M_1", std::string(19, 'e')},
    };
    for (const Case& c : cases) {
        const auto got = readInfoMessage(TextMessage::parse("G:" + c.g + "\n\n"), "10.0.0.1");
        ASSERT_TRUE(got) << c.g;
        EXPECT_EQ(got->cGuid, c.cGuid) << c.g;
        EXPECT_EQ(got->eGuid, c.eGuid) << c.g;
    }
    // An empty G and an absent G both give no record, whatever else the message holds.
    EXPECT_FALSE(readInfoMessage(TextMessage::parse("G:\nN:x\nS:1\nT:1\n\n"), "10.0.0.1"));
    EXPECT_FALSE(readInfoMessage(TextMessage::parse("N:x\nS:1\nT:1\nV:1.70\n\n"), "10.0.0.1"));
}

TEST(InfoMessage, VersionAndCountersAsReceived) {
    struct Case {
        std::string v;
        int main;
        int sec;
    };
    // An odd version does not reject the message; parts that cannot be read become 0. In \".5\"
    // the secondary number is 0 as well, because no main number stands before the dot. S and T
    // stay the same throughout: 3B is 255, the largest byte value, and v is 70.
    const std::vector<Case> cases = {{"1.70", 1, 70}, {"1.40", 1, 40}, {"3", 3, 0}, {".5", 0, 0}, {"1.x", 1, 0}, {"", 0, 0}};
    for (const Case& c : cases) {
        const auto got = readInfoMessage(TextMessage::parse("G:M_1\nV:" + c.v + "\nS:3B\nT:v\n\n"), "10.0.0.1");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bVerMain, c.main) << c.v;
        EXPECT_EQ(got->bVerSec, c.sec) << c.v;
        EXPECT_EQ(got->bChangeCount, 255);
        EXPECT_EQ(got->bVerType, 70);
    }
}

}  // namespace
}  // namespace velumo
