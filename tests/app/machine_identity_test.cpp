#include "app/machine_identity.h"
#include "app/machine_probe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velumo {
namespace {

using test::TempDir;

struct DiskCase {
    const char* serial;
    const char* model;
    int64_t number;
    const char* text;
};

TEST(DiskNumber, ArithmeticAndCompanionText) {
    const DiskCase cases[] = {
        {"WD-WCAV12345678", "WDC WD5000AAKS", 512345678, "AV12345678"},
        {"WD-WCAV12345678", "WDC ", 512345678, "AV12345678"},
        {"9VM1A2B3", "ST3500418AS", 623220313, "9VM1A2B3"},
        {"AB-12", "IBM-DTLA-307030", 300011112, "AB12"},
        {"ab-12", "IBM-", 300011112, "ab12"},  // lower case counts like upper case
        {"AB-12", "MAXTOR 6L080J4", 400011112, "AB12"},
        {"AB-12", "Maxtor 6Y080L0", 400011112, "AB12"},
        {"AB-12", "IBM- WDC ", 300011112, "AB12"},  // the first matching model test wins
        // Other characters still shift the value but leave the text.
        {"A_B", "", 600001011, "AB"},
        {"A B", "", 600001011, "AB"},
        // Only "WD-W" itself skips five characters.
        {"WD-X12", "", 600000000 + ((32 * 10 + 13) * 10 + 33) * 100 + 12, "WDX12"},
        // 25 characters: the text stops at 20, the value takes all of them.
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ST3500", 609196932, "ABCDEFGHIJKLMNOPQRST"},
        // The value wraps in 64 bits and turns negative; the remainder keeps the sign.
        {"ZZZZZZZZZZZZZZZZZZZZZZZZZ", "", 549034549, "ZZZZZZZZZZZZZZZZZZZZ"},
    };
    for (const DiskCase& c : cases) {
        std::string text = "previous";
        EXPECT_EQ(diskNumberOf(c.serial, c.model, &text), c.number) << c.serial << " / " << c.model;
        EXPECT_EQ(text, c.text) << c.serial;
    }
}

TEST(DiskNumber, WithoutUsableSerialTheCompanionTextIsUntouched) {
    std::string text = "previous";
    EXPECT_EQ(diskNumberOf("", "", &text), kNoDiskNumber);
    EXPECT_EQ(diskNumberOf("", "WDC ", &text), kNoDiskNumber);
    EXPECT_EQ(text, "previous");
    // A serial starting with a non-ASCII byte adds nothing; the model still counts.
    EXPECT_EQ(diskNumberOf("\xC3\xA9"
                           "BCDEFGHIJKLMNOPQRS1",
                           "WDC ", &text),
              500000000);
    EXPECT_EQ(text, "previous");
    EXPECT_EQ(diskNumberOf("AB-12", "", nullptr), 600011112);
}

TEST(DiskNumber, AcceptableSerials) {
    EXPECT_TRUE(isAcceptableSerial("9VM1A2B3"));
    EXPECT_TRUE(isAcceptableSerial("a-"));
    EXPECT_TRUE(isAcceptableSerial("     WD-WCAV12345678"));  // right-aligned in 20 characters
    EXPECT_FALSE(isAcceptableSerial(""));
    EXPECT_FALSE(isAcceptableSerial("-ABC"));
    EXPECT_FALSE(isAcceptableSerial("     WD-WCAV1234567"));  // 19 characters
    EXPECT_FALSE(isAcceptableSerial("     WD-WCAV1234567-"));
}

TEST(DescriptorText, HexPairsAreDecodedAndClearTextKept) {
    struct Case {
        std::string text;
        bool swap;
        std::string expected;
    } const cases[] = {
        // Raw identify words of "     WD-WCAV12345678" written as hex.
        {"2020202057202D44435756413231343336353837", true, "WD-WCAV12345678"},
        {"5639314d32413342", true, "9VM1A2B3"},  // lower-case digits
        // A blank counts as the digit 0; the zero byte in the last word ends the text.
        {"4241  43", true, "ABC"},
        {"4142", false, "AB"},                             // models are decoded but not swapped
        {"  WD-WCAV12345678  ", true, "WD-WCAV12345678"},  // clear text: trimmed, never swapped
        {"12345678", true, "12345678"},                    // decodes to unprintable bytes: clear text
        {"ABC", true, "ABC"},                              // odd length is no pair form
        {std::string("AB\x01"
                     "CD"),
         true, ""},
        {"    ", true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeDescriptorText(c.text, c.swap), c.expected) << c.text;
}

TEST(AdapterNumber, FromTheLastFourBytesOfTheFirstAddressThatHasThem) {
    const std::vector<HardwareAddress> one = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    EXPECT_EQ(adapterNumberOf(one), 725372254u);
    EXPECT_EQ(adapterTextOf(one), "2B003C5E1A4D");

    // The number skips an address whose last four bytes are zero; the text
    // always shows the first adapter.
    const std::vector<HardwareAddress> two = {{0x12, 0x34, 0, 0, 0, 0}, {0xAA, 0xBB, 0xFE, 0xDC, 0xBA, 0x98}};
    EXPECT_EQ(adapterNumberOf(two), 0xFEDCBA98u);
    EXPECT_EQ(adapterTextOf(two), "001200003400");

    EXPECT_EQ(adapterNumberOf({}), 0u);
    EXPECT_EQ(adapterTextOf({}), "");
}

TEST(AdapterNumber, OnlyStableHardwareAddressesIdentify) {
    TempDir root;
    root.write("sys/class/net/ifb0/addr_assign_type", "1\n");  // random
    root.write("sys/class/net/eth0/addr_assign_type", "0\n");
    root.write("sys/class/net/br0/addr_assign_type", "3\n");  // set by a tool
    const std::vector<LinkAdapter> listed = {
        {"lo", {0, 0, 0, 0, 0, 0}, true},
        {"ifb0", {0xDE, 0x3E, 0xA5, 0x7D, 0xF7, 0x39}, false},
        {"tun0", {}, false},
        {"ib0", std::vector<unsigned char>(20, 0x11), false},
        {"dummy", {0, 0, 0, 0, 0, 0}, false},
        {"eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, false},
        {"br0", {0x02, 0x42, 0x01, 0x02, 0x03, 0x04}, false},
    };
    const std::vector<HardwareAddress> expected = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                                                   {0x02, 0x42, 0x01, 0x02, 0x03, 0x04}};
    EXPECT_EQ(identityAddresses(listed, root.str()), expected);
}

// A fake sys/ and run/ tree with block devices.
class FakeDisks : public ::testing::Test {
protected:
    void disk(const std::string& name, const std::string& dev) {
        root.write("sys/block/" + name + "/dev", dev + "\n");
        root.write("sys/block/" + name + "/device/uevent", "");
    }
    void attr(const std::string& name, const std::string& file, const std::string& content) {
        root.write("sys/block/" + name + "/" + file, content);
    }
    void udev(const std::string& dev, const std::string& content) { root.write("run/udev/data/b" + dev, content); }
    DiskIdentity read() const { return readDiskIdentity(root.str()); }

    TempDir root;
};

TEST_F(FakeDisks, PartitionsAndVirtualDisksAreSkipped) {
    const char* skipped[][2] = {{"sda1", "8:1"}, {"loop0", "7:0"}, {"ram0", "1:0"}, {"zram0", "252:0"}, {"dm-0", "253:0"}, {"md0", "9:0"}, {"sr0", "11:0"}};
    for (const auto& s : skipped) {
        disk(s[0], s[1]);
        attr(s[0], "device/serial", std::string("WRONG") + s[0] + "\n");
    }
    attr("sda1", "partition", "1\n");
    disk("sdb", "8:16");
    attr("sdb", "device/serial", "S3EWNX0K123456      \n");
    attr("sdb", "device/model", "Samsung SSD 860 \n");

    const DiskIdentity id = read();
    EXPECT_EQ(id.serial, "S3EWNX0K123456");
    EXPECT_EQ(id.model, "Samsung SSD 860");
}

TEST_F(FakeDisks, UdevSerialStandsInForAMissingSysfsSerial) {
    disk("vda", "254:0");
    udev("254:0", "S:disk/by-id/virtio-QM00001\nE:ID_SERIAL=QEMU_HARDDISK_QM00001\nE:ID_SERIAL_SHORT=QM00001\n");
    attr("vda", "device/model", "QEMU HARDDISK   \n");
    const DiskIdentity id = read();
    EXPECT_EQ(id.serial, "QM00001");
    EXPECT_EQ(id.model, "QEMU HARDDISK");
}

TEST_F(FakeDisks, UnitSerialPageGivesTheDiskNumber) {
    disk("sda", "8:0");
    const std::string serial = "     WD-WCAV12345678";
    attr("sda", "device/vpd_pg80", std::string("\x00\x80\x00\x14", 4) + serial);
    attr("sda", "device/model", "WDC WD5000AAKS-0\n");
    std::string text;
    EXPECT_EQ(diskNumber(&text, root.str()), 512345678);
    EXPECT_EQ(text, "AV12345678");
}

TEST_F(FakeDisks, FirstAcceptableSerialInDeviceOrderWins) {
    disk("sdaa", "65:160");  // after sdb in device order, before it by name
    attr("sdaa", "device/serial", "LATER\n");
    disk("sda", "8:0");  // nothing usable: next disk
    attr("sda", "device/serial", "\n");
    udev("8:0", "E:ID_SERIAL_SHORT=\n");
    disk("sdb", "8:16");
    attr("sdb", "device/serial", "----\n");                                        // not acceptable: next source
    attr("sdb", "device/vpd_pg80", std::string("\x00\x80\x00\x04", 4) + "FIRST");  // length cuts the T
    attr("sdb", "device/model", "MAXTOR 6L080J4\n");
    const DiskIdentity id = read();
    EXPECT_EQ(id.serial, "FIRS");
    EXPECT_EQ(id.model, "MAXTOR 6L080J4");
}

TEST_F(FakeDisks, NoSerialGivesTheNoDiskNumber) {
    disk("vda", "254:0");  // a virtual disk without serial and without udev
    disk("loop0", "7:0");
    std::string text = "previous";
    EXPECT_EQ(diskNumber(&text, root.str()), kNoDiskNumber);
    EXPECT_EQ(text, "previous");

    TempDir empty;  // no sys/ at all
    EXPECT_EQ(diskNumber(&text, empty.str()), kNoDiskNumber);
    EXPECT_EQ(text, "previous");
}

TEST(MachineIdentity, ThisMachineGivesStableNumbers) {
    std::string first = "untouched", second = "untouched";
    const int64_t number = diskNumber(&first);
    EXPECT_EQ(diskNumber(&second), number);
    EXPECT_EQ(first, second);
    if (number == kNoDiskNumber) {
        EXPECT_EQ(first, "untouched");
    } else {
        EXPECT_LE(first.size(), 20u);
        EXPECT_GT(number, 0);
    }

    const uint32_t adapter = adapterNumber();
    const std::string text = adapterText();
    EXPECT_EQ(adapterNumber(), adapter);
    EXPECT_EQ(adapterText(), text);
    if (adapter != 0) {
        EXPECT_EQ(text.size(), 12u);
    }
    EXPECT_TRUE(text.empty() || text.find_first_not_of("0123456789ABCDEF") == std::string::npos) << text;
}

}  // namespace
}  // namespace velumo
