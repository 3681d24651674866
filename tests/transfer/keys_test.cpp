#include "transfer/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "transfer/md5.h"

namespace velumo {
namespace {

// Expected values below were worked out from the formulas by hand (the
// fingerprint text) and with an independent MD5 (the key texts).

const std::string kMachineId = "0123456789ABCDEF0123456789ABCDEF";

FileDescription report() {
    FileDescription d;
    d.path = "/home/user/报告.txt";
    d.attributes = 0x21;
    d.lastWriteTime = 0x01D6E5F89ABCDEF0ull;  // low half has bit 31 set: negative
    d.size = 0x0000000180000001ull;           // high 1, low -2147483647
    d.creationTime = 0x1111;                  // not part of the fingerprint
    d.lastAccessTime = 0x2222;
    return d;
}

TEST(Fingerprint, PathThenSignedDecimalsThenTwentyCharacters) {
    std::string longPath = "/";
    for (int i = 0; i < 200; ++i)
        longPath += "中";
    FileDescription truncated;
    truncated.path = longPath;
    truncated.attributes = 0x20;
    truncated.size = 10;
    std::string truncatedGb = "/";
    for (int i = 0; i < 127; ++i)
        truncatedGb += "\xD6\xD0";  // 中 in GBK; the field keeps 255 bytes

    const struct {
        const char* name;
        FileDescription file;
        std::string extra;
        std::string text;
    } cases[] = {
        {"signed halves", report(), kMachineId,
         "/home/user/\xB1\xA8\xB8\xE6.txt"
         "33"
         "30860792"
         "-1698898192"
         "1"
         "-2147483647"
         "0123456789ABCDEF0123"},
        {"all zero, short extra", FileDescription{"/tmp/empty"}, "short", "/tmp/empty00000short"},
        {"path as the field holds it", truncated, "id", truncatedGb + "32"
                                                                      "0"
                                                                      "0"
                                                                      "0"
                                                                      "10"
                                                                      "id"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileFingerprint(c.file, c.extra), c.text) << c.name;
}

TEST(Keys, FromKnownInputs) {
    EXPECT_EQ(fileKey(report(), kMachineId), "b293b4644be3bd9ba5a9d308f6bc53c5");
    EXPECT_EQ(tempNameSuffix(report(), "b293b4644be3bd9ba5a9d308f6bc53c5"), "41193984891e6ad7cb82139cb1dbb00");
    EXPECT_EQ(fileKey(FileDescription{"/tmp/empty"}, "short"), "638ac1a6f5eecceb34029a35bfc627a");
    // Tick 0xFFFFFFFB is written as -5.
    EXPECT_EQ(connectionKey("192.168.1.7", 0xFFFFFFFBu, "b293b4644be3bd9ba5a9d308f6bc53c5", kMachineId, 7),
              "9d349afcbc9349e2da5270ba1a6a1514");
}

TEST(Keys, IssuedConnectionKeysDifferEachTime) {
    // Same peer, same file, same millisecond or not: the counter alone keeps
    // them apart.
    const std::string a = issueConnectionKey("127.0.0.1", "k", kMachineId);
    const std::string b = issueConnectionKey("127.0.0.1", "k", kMachineId);
    EXPECT_NE(a, b);
    EXPECT_GE(a.size(), 4u);
    EXPECT_LE(a.size(), 32u);
}

}  // namespace
}  // namespace velumo
