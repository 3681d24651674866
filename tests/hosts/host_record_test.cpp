#include "hosts/host_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace velumo {
namespace {

// The numbers here contain no zero byte, because put() cannot write one from a plain literal. The
// sameHost cases also start from these values: changing bFlags or nSource changes what those cases
// prove.
HostRecord filledRecord() {
    HostRecord r;
    r.dwHostId = 0x04030201;
    r.cHostName = "张三";
    r.cTel = "010-1234";
    r.cMobile = "13800";
    r.cGuid = "M_123456";
    r.eGuid = "E9";
    r.cHostIp = "10.0.0.7";
    r.cAddrList = "10.0.0.7;10.1.0.7;";
    r.cComputerName = "PC-7";
    r.cWorkGroup = "未分组";
    r.bFlags = 0xA0;
    r.bChangeCount = 0x11;
    r.bState = 2;
    r.bOnlineFlag = 1;
    r.bVerType = 6;
    r.bVerMain = 1;
    r.bVerSec = 70;
    r.bRemoved = 1;
    r.nSource = 13;
    return r;
}

HostItem filledItem() {
    HostItem item;
    // Assigning through the base reference fills just the HostRecord part, so the item's own
    // fields are still at their defaults and are set below.
    static_cast<HostRecord&>(item) = filledRecord();
    item.cCompany = "ACME";
    item.cCid = "CID-9";
    item.cNiCheng = "小张";
    item.cMultiAddr = "10.0.0.7;10.1.0.7;";
    item.bMultiAddr = 1;
    item.dwLastSeen.store(0xA1B2C3D4);
    return item;
}

// A literal converts to a string_view that ends at its first NUL, so zero bytes have to come from
// the zeroed image. There is no bounds check: offset plus length must stay within N.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& image, std::size_t offset, std::string_view bytes) {
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
}

TEST(HostRecordImage, FilledRecordHasTheExactBytes) {
    HostRecordImage expected{};
    put(expected, 0, "\x01\x02\x03\x04");
    put(expected, 4, "\xD5\xC5\xC8\xFD");  // 张三
    put(expected, 34, "010-1234");
    put(expected, 54, "13800");
    put(expected, 68, "M_123456");
    put(expected, 85, "E9");
    put(expected, 105, "10.0.0.7");
    put(expected, 121, "10.0.0.7;10.1.0.7;");
    put(expected, 185, "PC-7");
    put(expected, 285, "\xCE\xB4\xB7\xD6\xD7\xE9");  // 未分组
    put(expected, 349, "\xA0\x11\x02\x01\x06\x01\x46\x01");
    put(expected, 360, "\x0D");

    EXPECT_EQ(encodeRecord(filledRecord()), expected);
}

TEST(HostRecordImage, FilledItemExtensionHasTheExactBytes) {
    HostItemImage expected{};
    const HostRecordImage record = encodeRecord(filledRecord());
    std::memcpy(expected.data(), record.data(), record.size());
    put(expected, 380, "ACME");
    put(expected, 508, "CID-9");
    put(expected, 581, "\xD0\xA1\xD5\xC5");  // 小张
    put(expected, 600, "10.0.0.7;10.1.0.7;");
    put(expected, 664, "\x01");
    put(expected, 672, "\xD4\xC3\xB2\xA1");

    EXPECT_EQ(encodeItem(filledItem()), expected);
}

TEST(HostRecordImage, DecodeUndoesEncode) {
    const HostRecord r = filledRecord();
    EXPECT_EQ(decodeRecord(encodeRecord(r)), r);
    const HostItem item = filledItem();
    EXPECT_EQ(decodeItem(encodeItem(item)), item);
    // A default record must survive too, so empty texts have to come back empty.
    EXPECT_EQ(decodeRecord(encodeRecord(HostRecord{})), HostRecord{});
}

TEST(HostRecordImage, ReservedBytesAreIgnoredOnDecode) {
    HostItemImage image = encodeItem(filledItem());
    // These offsets lie in the gaps after bRemoved (356), nSource (360) and bMultiAddr (664). A
    // non-zero filler shows that decoding does not pick them up as field data.
    for (std::size_t at : {357u, 358u, 359u, 361u, 375u, 376u, 379u, 665u, 671u})
        image[at] = 0x5A;
    EXPECT_EQ(decodeItem(image), filledItem());
}

// Texts that do not fit keep room for the NUL and are never cut inside a
// character.
TEST(HostRecordImage, LongTextsAreTruncatedToTheirField) {
    struct Case {
        const char* name;
        std::function<std::string&(HostRecord&)> field;
        std::string text;
        std::string expected;
    };
    // Each width is the distance to the next field's offset: the host name runs from 4 to 34, so
    // 30 bytes hold 29 characters and the NUL.
    const std::vector<Case> cases = {
        {"host name 29 of 30", [](HostRecord& r) -> std::string& { return r.cHostName; },
         std::string(40, 'n'), std::string(29, 'n')},
        {"address 15 of 16", [](HostRecord& r) -> std::string& { return r.cHostIp; },
         "192.168.100.200.1", "192.168.100.200"},
        {"guid 16 of 17", [](HostRecord& r) -> std::string& { return r.cGuid; },
         "M_12345678901234567890", "M_12345678901234"},
        // Two-byte characters: six fit in 13 bytes, the seventh would be cut.
        {"chinese text 13 of 14", [](HostRecord& r) -> std::string& { return r.cMobile; },
         "张三张三张三张三张三张三张三张", "张三张三张三"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRecord r;
        c.field(r) = c.text;
        HostRecord back = decodeRecord(encodeRecord(r));
        EXPECT_EQ(c.field(back), c.expected);
    }
}

TEST(IdentityKey, AddsTheSecondPartOnlyWhenPresent) {
    EXPECT_EQ(identityKey("M_1", ""), "M_1");
    EXPECT_EQ(identityKey("M_1", "00AABB"), "M_1__00AABB");
    // Only an empty second part drops the separator; an empty first part keeps it.
    EXPECT_EQ(identityKey("", "x"), "__x");
    HostRecord r;
    r.cGuid = "M_7";
    r.eGuid = "e";
    EXPECT_EQ(identityKey(r), "M_7__e");
}

TEST(SameHost, ComparesTheFieldsThatMatterToAMerge) {
    struct Case {
        const char* name;
        std::function<void(HostRecord&)> change;
        AddressCheck address;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"identical", [](HostRecord&) {}, AddressCheck::kCompared, true},
        {"work group", [](HostRecord& r) { r.cWorkGroup = "x"; }, AddressCheck::kIgnored, false},
        {"name", [](HostRecord& r) { r.cHostName = "x"; }, AddressCheck::kIgnored, false},
        {"tel", [](HostRecord& r) { r.cTel = "x"; }, AddressCheck::kIgnored, false},
        {"mobile", [](HostRecord& r) { r.cMobile = "x"; }, AddressCheck::kIgnored, false},
        {"guid", [](HostRecord& r) { r.cGuid = "x"; }, AddressCheck::kIgnored, false},
        {"eguid", [](HostRecord& r) { r.eGuid = "x"; }, AddressCheck::kIgnored, false},
        {"online", [](HostRecord& r) { r.bOnlineFlag = 0; }, AddressCheck::kIgnored, false},
        {"major", [](HostRecord& r) { r.bVerMain = 2; }, AddressCheck::kIgnored, false},
        {"minor", [](HostRecord& r) { r.bVerSec = 71; }, AddressCheck::kIgnored, false},
        {"counter", [](HostRecord& r) { r.bChangeCount = 0x12; }, AddressCheck::kIgnored, false},
        {"edition", [](HostRecord& r) { r.bVerType = 1; }, AddressCheck::kIgnored, false},
        {"flag bit 5", [](HostRecord& r) { r.bFlags ^= 0x20; }, AddressCheck::kIgnored, false},
        {"flag bit 7", [](HostRecord& r) { r.bFlags ^= 0x80; }, AddressCheck::kIgnored, false},
        {"flag bit 6 is not compared", [](HostRecord& r) { r.bFlags ^= 0x40; }, AddressCheck::kIgnored, true},
        {"address without address test", [](HostRecord& r) { r.cHostIp = "10.9.9.9"; }, AddressCheck::kIgnored, true},
        {"address with address test", [](HostRecord& r) { r.cHostIp = "10.9.9.9"; }, AddressCheck::kCompared, false},
        {"id, state, address list, computer name",
         [](HostRecord& r) {
             r.dwHostId = 99;
             r.bState = 0;
             r.cAddrList.clear();
             r.cComputerName = "other";
         },
         AddressCheck::kCompared, true},
        {"fewer sources", [](HostRecord& r) { r.nSource = 4; }, AddressCheck::kCompared, true},
        {"source the item lacks", [](HostRecord& r) { r.nSource = 13 | 16; }, AddressCheck::kCompared, false},
    };
    const HostRecord stored = filledRecord();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRecord record = stored;
        c.change(record);
        EXPECT_EQ(sameHost(record, stored, c.address), c.equal);
    }

    // Both offline: the record's extra sources do not count.
    HostRecord offline = stored;
    offline.bOnlineFlag = 0;
    HostRecord record = offline;
    record.nSource = 16;
    EXPECT_TRUE(sameHost(record, offline, AddressCheck::kCompared));
}

}  // namespace
}  // namespace velumo
