#include "transfer/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "transfer/records.h"

namespace velumo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected images written by hand: zeros with the given bytes at the given
// offsets.
struct Expected {
    Bytes bytes;
    explicit Expected(std::size_t size) : bytes(size, 0) {}
    // Overwrites bytes in place without a bounds check, so offset plus count must stay within the
    // size given to the constructor. Returning the object allows calls to be chained.
    Expected& at(std::size_t offset, std::initializer_list<std::uint8_t> raw) {
        std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
    // Copies the raw bytes and adds no NUL; the zeros already in the image end the text. Chinese
    // text must be passed in GBK, as it stands in the record.
    Expected& text(std::size_t offset, std::string_view raw) {
        std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
};

// Turns images of different sizes into one type, so that they fit in a single table.
template <std::size_t N>
Bytes bytesOf(const Image<N>& image) {
    return Bytes(image.begin(), image.end());
}

// Names the first differing offset, which says which field is off.
::testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected) {
    // The sizes must agree first, because the loop uses one index for both vectors.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure()
                   << "offset " << i << ": " << int(actual[i]) << ", expected " << int(expected[i]);
    return ::testing::AssertionSuccess();
}

// 报告 and 相册 in GBK.
constexpr std::string_view kReportGb = "\xB1\xA8\xB8\xE6";
// Two bytes per character, so each of these words takes four bytes in a record.
constexpr std::string_view kAlbumGb = "\xCF\xE0\xB2\xE1";

// The times and the size are built from differing bytes, so a swapped byte or half changes the
// image.
FileDescription sampleFile() {
    FileDescription d;
    // Held in memory as UTF-8; encoding converts it to GBK.
    d.path = "C:\\data\\报告.doc";
    d.attributes = 0x21;
    d.creationTime = 0x01D2334455667788ull;
    d.lastAccessTime = 0x0102030405060708ull;
    d.lastWriteTime = 0x1112131415161718ull;
    d.size = 0x0000000A0B0C0D0Eull;
    return d;
}

// The sample file's image at `base`.
void expectSampleFile(Expected& e, std::size_t base) {
    e.text(base + 0, "C:\\data\\").text(base + 8, kReportGb).text(base + 12, ".doc");
    e.at(base + 256, {0x21, 0, 0, 0});
    e.at(base + 260, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0xD2, 0x01});
    e.at(base + 268, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    e.at(base + 276, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11});
    e.at(base + 288, {0x0A, 0, 0, 0});  // size, high half first
    e.at(base + 292, {0x0E, 0x0D, 0x0C, 0x0B});
}

RangeRecord sampleRange() { return RangeRecord{0x0102030405060708ull, 0x1122334455667788ull, 0x00000000A0B0C0D0ull, 1, 1}; }

// Three 64-bit values and two 32-bit ones fill the 32 bytes without a gap.
void expectSampleRange(Expected& e, std::size_t base) {
    e.at(base + 0, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01});
    e.at(base + 8, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    e.at(base + 16, {0xD0, 0xC0, 0xB0, 0xA0, 0, 0, 0, 0});
    e.at(base + 24, {1, 0, 0, 0}).at(base + 28, {1, 0, 0, 0});
}

// The functions hide the record type, so records that share no base class can stand in one list.
struct RecordCase {
    const char* name;
    std::function<Bytes()> encode;
    Bytes expected;
    std::function<bool()> roundTrips;  // decode(encode(x)) == x
};

template <typename Record>
RecordCase recordCase(const char* name, Record record, Expected expected) {
    // The lambdas hold their own copy of the record, so a case stays valid after the local it was
    // made from is gone.
    return RecordCase{name, [record] { return bytesOf(record.encode()); },
                      std::move(expected.bytes),
                      [record] { return Record::decode(record.encode()) == record; }};
}

std::vector<RecordCase> recordCases() {
    std::vector<RecordCase> cases;

    Expected desc(316);
    expectSampleFile(desc, 0);
    cases.push_back(recordCase("file description", sampleFile(), desc));

    Handshake hs;
    hs.kind = kDataConnection;
    hs.connectionKey = "abc";
    hs.fileKey = "d41d8";
    hs.mode = TransferMode::kDataOfFileInFolder;
    hs.referenceTaskId = -1;
    hs.machineId = "GUID1234";
    cases.push_back(recordCase("handshake", hs,
                               std::move(Expected(176)
                                             .at(0, {2, 0, 0, 0})
                                             .text(4, "abc")
                                             .text(77, "d41d8")
                                             .at(129, {0xAA, 0, 0, 0})  // 170
                                             .at(133, {5, 0, 0, 0})
                                             .at(137, {0xFF, 0xFF, 0xFF, 0xFF})
                                             .text(141, "GUID1234"))));

    cases.push_back(recordCase("handshake reply, accepted", HandshakeReply::accepted("key9", 77),
                               std::move(Expected(136)
                                             .at(0, {9, 0, 0, 0})
                                             .at(4, {3, 0, 0, 0})
                                             .text(8, "key9")
                                             .at(132, {77, 0, 0, 0}))));
    cases.push_back(recordCase("handshake reply, refused", HandshakeReply::refused(),
                               std::move(Expected(136).at(0, {10, 0, 0, 0}))));

    FileInfoPacket info;
    info.file = sampleFile();
    info.relativeFolder = "相册\\2020";
    info.storeAsTemporary = 1;
    Expected infoBytes(576);
    expectSampleFile(infoBytes, 0);
    infoBytes.at(316, {1, 0, 0, 0}).text(320, kAlbumGb).text(324, "\\2020").at(574, {1});
    cases.push_back(recordCase("file-info packet", info, infoBytes));

    Expected rangeBytes(32);
    expectSampleRange(rangeBytes, 0);
    cases.push_back(recordCase("range record", sampleRange(), rangeBytes));
    cases.push_back(recordCase("fresh range", RangeRecord::fresh(0x123456789ull),
                               std::move(Expected(32)
                                             .at(8, {0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0})
                                             .at(24, {1, 0, 0, 0})
                                             .at(28, {1, 0, 0, 0}))));

    cases.push_back(recordCase("resume reply", ResumeReply{kResumeReplyKind, 1},
                               std::move(Expected(12).at(0, {2, 0, 0, 0}).at(4, {1, 0, 0, 0}))));

    Expected blockBytes(360);
    expectSampleFile(blockBytes, 0);
    expectSampleRange(blockBytes, 320);
    cases.push_back(recordCase("block header", BlockHeader{sampleFile(), sampleRange()}, blockBytes));

    cases.push_back(recordCase("block reply, ready", BlockReply::ready(),
                               std::move(Expected(136).at(0, {1, 0, 0, 0}).at(4, {2, 0, 0, 0}))));
    cases.push_back(recordCase("block reply, cannot store", BlockReply::cannotStore(),
                               std::move(Expected(136).at(0, {2, 0, 0, 0}).at(4, {3, 0, 0, 0}))));

    FolderRecord folder{1, "C:\\data\\相册\\", "相册\\"};
    cases.push_back(recordCase("folder record", folder,
                               std::move(Expected(544)
                                             .at(0, {1, 0, 0, 0})
                                             .text(4, "C:\\data\\")
                                             .text(12, kAlbumGb)
                                             .text(16, "\\")
                                             .text(260, kAlbumGb)
                                             .text(264, "\\"))));
    return cases;
}

TEST(Records, ImagesAreExactBytes) {
    for (const auto& c : recordCases()) {
        EXPECT_TRUE(sameBytes(c.encode(), c.expected)) << c.name;
        EXPECT_TRUE(c.roundTrips()) << c.name;
    }
}

// What a peer sends may carry anything in reserved bytes; reading ignores it.
TEST(Records, DecodingIgnoresReservedBytes) {
    Image<12> resume{2, 0, 0, 0, 1, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(ResumeReply::decode(resume), (ResumeReply{2, 1}));

    Image<136> reply{};
    // Each byte becomes noise first; then only the two values that decide readiness are set.
    reply.fill(0x5A);
    reply[0] = 1, reply[1] = reply[2] = reply[3] = 0;
    reply[4] = 2, reply[5] = reply[6] = reply[7] = 0;
    EXPECT_TRUE(BlockReply::decode(reply).isReady());

    Image<360> block = BlockHeader{sampleFile(), sampleRange()}.encode();
    // Bytes from both reserved stretches: the gap before the range and the first and last byte of
    // the tail.
    for (std::size_t i : {316u, 317u, 318u, 319u, 352u, 359u})
        block[i] = 0x77;
    EXPECT_EQ(BlockHeader::decode(block), (BlockHeader{sampleFile(), sampleRange()}));
}

TEST(Records, SizeHalvesAreReadInTheirOwnOrder) {
    // High half at 288, low half at 292 (unlike every other 64-bit field).
    Image<316> image{};
    // 2 in the high half and 1 in the low half give 0x0000000200000001. Read in the usual order
    // they would give 0x0000000100000002.
    image[288] = 0x02;
    image[292] = 0x01;
    EXPECT_EQ(FileDescription::decode(image).size, 0x0000000200000001ull);
}

// Over-long texts are cut to the field, leaving room for the NUL and never
// splitting a two-byte character.
TEST(Records, OverlongTextsAreTruncatedInTheirField) {
    std::string chinese;
    for (int i = 0; i < 200; ++i)
        chinese += "中";
    const struct {
        std::string path;
        std::size_t keptChinese;  // characters of 中 kept after the ASCII prefix
        std::string prefix;
    } cases[] = {
        {"a" + chinese, 127, "a"},    // 1 + 254 bytes: fills the field up to the NUL
        {"ab" + chinese, 126, "ab"},  // 2 + 252 bytes; the next character would need byte 255
    };
    for (const auto& c : cases) {
        FileDescription d;
        d.path = c.path;
        const auto image = d.encode();
        EXPECT_EQ(image[255], 0) << c.prefix;
        std::string expected = c.prefix;
        for (std::size_t i = 0; i < c.keptChinese; ++i)
            expected += "中";
        EXPECT_EQ(FileDescription::decode(image).path, expected) << c.prefix;
        // The text ends at the cut: the byte after it is the NUL.
        EXPECT_EQ(image[c.prefix.size() + 2 * c.keptChinese], 0) << c.prefix;
    }

    FileInfoPacket info;
    info.relativeFolder = chinese;  // field of 254 bytes: 126 characters
    const auto image = info.encode();
    EXPECT_EQ(FileInfoPacket::decode(image).relativeFolder, chinese.substr(0, 126 * 3));
    EXPECT_EQ(image[574], 0);  // the flag after the field is untouched

    Handshake hs;
    hs.machineId = std::string(40, 'g');  // 35-byte field
    EXPECT_EQ(Handshake::decode(hs.encode()).machineId, std::string(34, 'g'));
}

TEST(Records, SingleValues) {
    EXPECT_EQ(bytesOf(encodeInt32(command::kProbe)), (Bytes{0xCC, 0x2B, 0, 0}));
    // -3 in two's complement, low byte first.
    EXPECT_EQ(bytesOf(encodeInt32(folder_status::kEmpty)), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decodeInt32(Image<4>{0xCB, 0x2B, 0, 0}), command::kProbeAnswer);
}

TEST(Commands, AnswersAndChecks) {
    const struct {
        std::int32_t code;
        bool echoed;
        bool checked;
    } cases[] = {
        {1, true, true},
        {2, true, true},
        {3, true, true},
        {4, true, true},
        {5, false, false},
        {6, true, false},
        {7, true, false},
        {8, false, false},
        {9, true, true},
        {10, true, false},
        {11, false, false},
        {12, false, false},
        {11212, false, false},
        {11222, false, false},
        {0, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command::isEchoed(c.code), c.echoed) << c.code;
        EXPECT_EQ(command::echoIsChecked(c.code), c.checked) << c.code;
    }
}

// The length is accepted from 1 to 65536 inclusive. Zero and negative values fail, so a received
// length can be tested here before a buffer is sized from it.
TEST(Commands, TextLengthBounds) {
    EXPECT_FALSE(textLengthAccepted(0));
    EXPECT_TRUE(textLengthAccepted(1));
    EXPECT_TRUE(textLengthAccepted(65536));
    EXPECT_FALSE(textLengthAccepted(65537));
    EXPECT_FALSE(textLengthAccepted(0x63FFFFF));
    EXPECT_FALSE(textLengthAccepted(-1));
}

}  // namespace
}  // namespace velumo
