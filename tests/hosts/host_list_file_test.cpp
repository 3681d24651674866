#include "hosts/host_list_file.h"

#include "platform/encoding.h"
#include "support/host_items.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// "未分组" and "李四" as GB18030 bytes.
const std::string kUngroupedGb = "\xCE\xB4\xB7\xD6\xD7\xE9";
const std::string kLiSiGb = "\xC0\xEE\xCB\xC4";

const std::string kOwnGuid = "M_512345678";
const std::string kOwnEGuid = "AV12345678";

OwnHostSource fakeMachine(std::string user = "alice", std::string host = "pc-01") {
    OwnHostSource s;
    s.diskNumber = [](std::string* companion) {
        *companion = kOwnEGuid;
        return std::int64_t{512345678};
    };
    s.adapterNumber = [] { return 0u; };
    s.adapterText = [] { return std::string(); };
    s.lastResortAddress = [] { return std::optional<HardwareAddress>(); };
    s.hostName = [host] { return host; };
    s.userName = [user] { return user; };
    return s;
}

HostItem peer(const std::string& guid, const std::string& ip, std::uint8_t online = 1,
              std::uint8_t source = kSourceReached) {
    return test::makeHost(guid, "name-" + guid, ip,
                          {.online = online, .source = source, .workGroup = "group", .version = test::kThisVersion});
}

// One stored item of a host list file, in the form Windows peers write.
std::string fileItem(const std::string& guid, const std::string& name, int oldId = 9,
                     const std::string& eGuid = "") {
    return "<item>\r\n\t<dwHostId>" + std::to_string(oldId) + "</dwHostId>\r\n\t<cHostName>" + name +
           "</cHostName>\r\n\t<cHostIp>10.0.0." + std::to_string(oldId) +
           "</cHostIp>\r\n\t<bOnlineFlag>1</bOnlineFlag>\r\n\t<nSource>12</nSource>\r\n\t<cGuid>" +
           guid + "</cGuid>\r\n\t<eGuid>" + eGuid + "</eGuid>\r\n</item>\r\n";
}

std::string fileWith(const std::string& items, const std::string& attributes = "") {
    return "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist" + attributes + ">\r\n" + items +
           "</hostlist>";
}

class HostListFileTest : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / "HostList.xml"; }

    HostListFile& make(OwnHostSource source = fakeMachine(), std::uint8_t edition = 6) {
        list.reset();
        table = std::make_unique<HostTable>();
        list = std::make_unique<HostListFile>(
            *table, HostListSettings{dir.str() + "/", edition, dir.str(), identity}, std::move(source));
        return *list;
    }

    // A fresh start on the current file.
    HostListFile& start(OwnHostSource source = fakeMachine(), std::uint8_t edition = 6) {
        HostListFile& l = make(std::move(source), edition);
        EXPECT_TRUE(l.load()) << l.lastError();
        return l;
    }

    // A first start: no file yet.
    HostListFile& fresh(OwnHostSource source = fakeMachine(), std::uint8_t edition = 6) {
        fs::remove(file());
        return start(std::move(source), edition);
    }

    HostItem stored(const std::string& key) const {
        auto item = table->copyByKey(key);
        EXPECT_TRUE(item) << key;
        return item.value_or(HostItem{});
    }

    std::string ownKey() const { return identityKey(kOwnGuid, kOwnEGuid); }

    TempDir dir;
    std::string identity;  // the setting
    std::unique_ptr<HostTable> table;
    std::unique_ptr<HostListFile> list;
};

TEST_F(HostListFileTest, FirstStartWritesTheDefaultFileReadsItBackAndEntersTheOwnHost) {
    HostListFile& l = start();

    // The file line by line: kept as written.
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"gbk\"?>\t<hostlist MacName=\"alice\" WorkGroup=\"" +
        kUngroupedGb + "\" Guid=\"M_512345678\">\r\r\n"
        "\t\t<item>\r\r\n"
        "\t\t\t<dwHostId>1</dwHostId>\r\r\n"
        "\t\t\t<cHostName>alice</cHostName>\r\r\n"
        "\t\t\t<cHostIp>127.0.0.1</cHostIp>\r\r\n"
        "\t\t\t<bOnlineFlag>1</bOnlineFlag>\r\r\n"
        "\t\t\t<bLoginFlag>0</bLoginFlag>\r\r\n"
        "\t\t\t<cWorkGroup>" + kUngroupedGb + "</cWorkGroup>\r\r\n"
        "\t\t\t<nSource>2</nSource>\r\r\n"
        "\t\t\t<cGuid>M_512345678</cGuid>\r\r\n"
        "\t\t\t<bVerType>6</bVerType>\r\r\n"
        "\t\t\t<bVerMain>1</bVerMain>\r\r\n"
        "\t\t\t<bVerSec>70</bVerSec>\r\r\n"
        "\t\t\t<eGuid>AV12345678</eGuid>\r\r\n"
        "\t\t\t<cNiCheng></cNiCheng>\r\r\n"
        "\t\t</item>\r\r\n"
        "\t</hostlist>";
    // clang-format on
    EXPECT_EQ(readFile(file()), expected);

    const HostItem own = l.ownItem();
    EXPECT_EQ(own.dwHostId, 1u);
    EXPECT_EQ(own.bChangeCount, 1);
    EXPECT_EQ(own.cHostIp, "127.0.0.1");
    EXPECT_EQ(own.cWorkGroup, "未分组");
    EXPECT_EQ(own.bVerType, 6);
    EXPECT_EQ(own.bVerMain, 1);
    EXPECT_EQ(own.bVerSec, 70);

    EXPECT_EQ(table->total(), 1);
    const HostItem entry = stored(ownKey());
    EXPECT_EQ(entry.dwHostId, 1u);
    EXPECT_EQ(entry.bOnlineFlag, 1);
    EXPECT_EQ(entry.nSource, kSourceOwn);
    EXPECT_EQ(entry.cHostIp, "127.0.0.1");
    EXPECT_EQ(table->findByAddress("127.0.0.1")->cGuid, kOwnGuid);
}

TEST_F(HostListFileTest, FilesWithoutAUsableHostListAreReplacedButAHostListWithoutItemsFails) {
    struct Case {
        const char* what;
        std::string content;
        bool loads;
    };
    const Case cases[] = {
        {"not xml", "garbage", true},
        {"other root", "<hosts><item/></hosts>", true},
        {"empty file", "", true},
        {"hostlist, no child", "<hostlist MacName=\"x\"></hostlist>", false},
        {"hostlist, other children", "<hostlist><host><cGuid>M_1</cGuid></host></hostlist>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("HostList.xml", c.content);
        HostListFile& l = make();
        EXPECT_EQ(l.load(), c.loads);
        if (c.loads) {
            EXPECT_NE(readFile(file()).find("<cGuid>M_512345678</cGuid>"), std::string::npos);
        } else {
            EXPECT_EQ(readFile(file()), c.content) << "a failed load must not rewrite the file";
            EXPECT_FALSE(l.lastError().empty());
        }
    }
}

TEST_F(HostListFileTest, StoredHostsGetFreshIdsInFileOrderAndStartOffline) {
    // Key order (M_A < M_B < M_C) differs from file order on purpose.
    const std::string withOwn = fileWith(fileItem("M_C", "c", 7) +
                                         fileItem(kOwnGuid, "me", 5, kOwnEGuid) +
                                         fileItem("M_A", "a", 2) + fileItem("M_B", "b", 3));
    const std::string withoutOwn =
        fileWith(fileItem("M_C", "c", 7) + fileItem("M_A", "a", 2) + fileItem("M_B", "b", 3));
    for (const std::string& content : {withOwn, withoutOwn}) {
        dir.write("HostList.xml", content);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            start();
            EXPECT_EQ(table->total(), 4) << "the own entry is one host, not two";
            const std::pair<const char*, std::uint32_t> ids[] = {{"M_C", 2}, {"M_A", 3}, {"M_B", 4}};
            for (const auto& [guid, id] : ids) {
                const HostItem h = stored(guid);
                EXPECT_EQ(h.dwHostId, id) << guid;
                EXPECT_EQ(h.bOnlineFlag, 0) << guid;
                EXPECT_EQ(h.nSource, kSourceFile) << guid;
            }
            const HostItem own = stored(ownKey());
            EXPECT_EQ(own.dwHostId, 1u);
            EXPECT_EQ(own.bOnlineFlag, 1);
            EXPECT_EQ(own.nSource, kSourceOwn);
            EXPECT_EQ(own.cHostIp, "127.0.0.1");
        }
    }
}

TEST_F(HostListFileTest, ItemFieldsAreDecodedAndCutToTheirFields) {
    const std::string longName(40, 'n');
    dir.write("HostList.xml",
              fileWith("<item><cGuid>M_X</cGuid><eGuid>E&amp;1</eGuid><cHostName>" + kLiSiGb +
                       "</cHostName><cHostIp>10.0.0.5</cHostIp><cWorkGroup>" + kUngroupedGb +
                       "</cWorkGroup><cTel>1234567890123456789012</cTel><cMobile>13900001111</cMobile>"
                       "<cNiCheng>&lt;nick&gt;</cNiCheng><bVerType>6.9</bVerType>"
                       "<bVerMain>1</bVerMain><bVerSec>41</bVerSec></item>"
                       "<item><cGuid>M_Y</cGuid><cHostName>" +
                       longName + "</cHostName></item>"));
    start();

    const HostItem x = stored("M_X__E&1");
    EXPECT_EQ(x.cHostName, "李四");
    EXPECT_EQ(x.cHostIp, "10.0.0.5");
    EXPECT_EQ(x.cWorkGroup, "未分组");
    EXPECT_EQ(x.cTel, "123456789012345678");  // 18 of 22
    EXPECT_EQ(x.cMobile, "13900001111");
    EXPECT_EQ(x.cNiCheng, "<nick>");
    EXPECT_EQ(x.bVerType, 6);
    EXPECT_EQ(x.bVerMain, 1);
    EXPECT_EQ(x.bVerSec, 41);

    const HostItem y = stored("M_Y");
    EXPECT_EQ(y.cHostName, longName.substr(0, 28));
    EXPECT_EQ(y.bVerType, 1) << "an absent edition counts as 1";
    EXPECT_EQ(y.bVerMain, 0);
    EXPECT_EQ(y.bVerSec, 0);
}

TEST_F(HostListFileTest, DisplayNameIsTheUserUnlessASharedAccountAndTheFileNameWins) {
    struct Case {
        std::string user;
        std::string attributes;
        std::string expected;
    };
    const Case cases[] = {
        {"alice", "", "alice"},
        {"administrator", "", "pc-01"},
        {"AdMiNiStRaToR", "", "pc-01"},
        {"GUEST", "", "pc-01"},
        {"Admin", "", "pc-01"},
        {"", "", "pc-01"},
        {"administrators", "", "administrators"},
        {"alice", " MacName=\"\xC0\xCF\xCD\xF5\"", "老王"},
        {"Administrator", " MacName=\"Boss\"", "Boss"},
        {"alice", " MacName=\"\"", "alice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user + c.attributes);
        dir.write("HostList.xml", fileWith(fileItem("M_A", "a"), c.attributes));
        HostListFile& l = start(fakeMachine(c.user));
        EXPECT_EQ(l.ownItem().cHostName, c.expected);
        EXPECT_EQ(stored(ownKey()).cHostName, c.expected);
        EXPECT_EQ(l.ownItem().cComputerName, "pc-01");
        EXPECT_EQ(l.hostName(), "pc-01");
        EXPECT_EQ(l.userName(), c.user);
    }
}

TEST_F(HostListFileTest, HostListAttributesFillTheOwnRecord) {
    dir.write("HostList.xml",
              fileWith(fileItem("M_A", "a"),
                       " CID=\"c-1\" CompanyName=\"A&amp;B\" Guid=\"ignored\" Mobile=\"139\" Tel=\"555\""
                       " WorkGroup=\"dev\""));
    const HostItem own = start().ownItem();
    EXPECT_EQ(own.cCid, "c-1");
    EXPECT_EQ(own.cCompany, "A&B");
    EXPECT_EQ(own.cMobile, "139");
    EXPECT_EQ(own.cTel, "555");
    EXPECT_EQ(own.cWorkGroup, "dev");
    EXPECT_EQ(own.cGuid, kOwnGuid);
}

TEST_F(HostListFileTest, NamesWithXmlCharactersRoundTripThroughTheFile) {
    const std::vector<std::string> names = {"A&B", "x<y", "a>b", "say \"hi\"", "it's",
                                            "&amp; as typed", "王&<李>", "</cHostName>"};
    HostListFile& l = start();
    l.updateOwnItem([](HostItem& own) {
        own.cHostName = "me & <\"you\">";
        own.cTel = "'1'";
    });
    for (std::size_t i = 0; i < names.size(); ++i) {
        HostItem h = peer("M_" + std::to_string(i), "10.0.1." + std::to_string(i + 1));
        h.cHostName = names[i];
        h.cWorkGroup = names[i];
        ASSERT_GT(l.merge(h, HostListFile::AfterMerge::kSave), 1);
    }
    const std::string bytes = readFile(file());
    EXPECT_NE(bytes.find("<cHostName>A&amp;B</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("<cHostName>x&lt;y</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("<cHostName>a&gt;b</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("<cHostName>say &quot;hi&quot;</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("<cHostName>it&apos;s</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("MacName=\"me &amp; &lt;&quot;you&quot;&gt;\""), std::string::npos);

    HostListFile& again = start();
    EXPECT_EQ(again.ownItem().cHostName, "me & <\"you\">");
    EXPECT_EQ(again.ownItem().cTel, "'1'");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const HostItem h = stored("M_" + std::to_string(i));
        EXPECT_EQ(h.cHostName, names[i]);
        EXPECT_EQ(h.cWorkGroup, names[i]);
    }
}

// Names of peers come from the network and may hold control characters;
// the file must stay XML that any reader takes, and load back.
TEST_F(HostListFileTest, ControlCharactersInNamesKeepTheFileWellFormed) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string loaded;  // as it comes back
    };
    const std::vector<Case> cases = {
        {"tab\there", "tab\there"},
        {"line\nbreak\r\n", "line\nbreak\r\n"},
        {"bell\x07"
         "esc\x1b",
         "bell" + fffd + "esc" + fffd},
        {std::string("\x01\x02<&>\x1f", 6), fffd + fffd + "<&>" + fffd},
    };
    HostListFile& l = start();
    l.updateOwnItem([](HostItem& own) { own.cHostName = "own\x0b\tname"; });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HostItem h = peer("M_" + std::to_string(i), "10.0.2." + std::to_string(i + 1));
        h.cHostName = cases[i].name;
        h.cWorkGroup = cases[i].name;
        ASSERT_GT(l.merge(h, HostListFile::AfterMerge::kSave), 1);
    }
    // XML 1.0 takes no control character but tab, LF and CR, and a line
    // break inside a value would not read back as it was.
    const std::string bytes = readFile(file());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        ASSERT_TRUE(c >= 0x20 || c == '\t' || c == '\r' || c == '\n') << "control byte at " << i;
    }
    EXPECT_NE(bytes.find("<cHostName>tab&#9;here</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("<cHostName>line&#10;break&#13;&#10;</cHostName>"), std::string::npos);
    EXPECT_NE(bytes.find("MacName=\"own" + toGb18030(fffd) + "&#9;name\""), std::string::npos);

    HostListFile& again = start();
    EXPECT_EQ(again.ownItem().cHostName, "own" + fffd + "\tname");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const HostItem h = stored("M_" + std::to_string(i));
        EXPECT_EQ(h.cHostName, cases[i].loaded);
        EXPECT_EQ(h.cWorkGroup, cases[i].loaded);
    }
}

// Files of other writers may hold character references of any kind.
TEST_F(HostListFileTest, CharacterReferencesOfTheFileAreRead) {
    dir.write("HostList.xml", fileWith(fileItem("M_7", "&#20013;&#x6587; &#65;&#x42;", 7) +
                                       fileItem("M_8", "&#1;&#xD800;&#;&#x;&#12", 8)));
    start();
    EXPECT_EQ(stored("M_7").cHostName, "中文 AB");
    // References to what is no character stay as they are.
    EXPECT_EQ(stored("M_8").cHostName, "&#1;&#xD800;&#;&#x;&#12");
}

TEST_F(HostListFileTest, SaveWritesTheTemplatesExactly) {
    HostListFile& l = start();
    l.updateOwnItem([](HostItem& own) {
        own.cTel = "555";
        own.cMobile = "138";
        own.cCompany = "ACME";
        own.cCid = "C1";
    });
    HostItem b = peer("M_B", "10.0.0.2", 1, kSourceReached);
    b.cHostName = "李四";
    b.cTel = "123";
    b.cMobile = "139";
    b.cWorkGroup = "dev";
    b.eGuid = "E1";
    b.bVerType = 0;
    b.bVerSec = 41;
    b.cNiCheng = "nick";
    ASSERT_EQ(l.merge(b, HostListFile::AfterMerge::kKeepFile), 2);
    HostItem z = peer("M_Z", "10.0.0.3");
    ASSERT_EQ(l.merge(z, HostListFile::AfterMerge::kKeepFile), 3);
    table->remove(table->findByKey("M_Z"));
    ASSERT_TRUE(l.save());

    // The file line by line: kept as written.
    // clang-format off
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\r\n"
        "<hostlist MacName=\"alice\" WorkGroup=\"" + kUngroupedGb +
        "\" Guid=\"M_512345678\" Tel=\"555\" Mobile=\"138\" CompanyName=\"ACME\" CID=\"C1\">\r\r\n"
        "<item>\r\r\n"
        "\t<dwHostId>1</dwHostId>\r\r\n"
        "\t<cHostName>alice</cHostName>\r\r\n"
        "\t<cHostIp>127.0.0.1</cHostIp>\r\r\n"
        "\t<cTel></cTel>\r\r\n"
        "\t<cMobile></cMobile>\r\r\n"
        "\t<bOnlineFlag>1</bOnlineFlag>\r\r\n"
        "\t<cWorkGroup>" + kUngroupedGb + "</cWorkGroup>\r\r\n"
        "\t<nSource>13</nSource>\r\r\n"
        "\t<cGuid>M_512345678</cGuid>\r\r\n"
        "\t<bVerType>6</bVerType>\r\r\n"
        "\t<bVerMain>1</bVerMain>\r\r\n"
        "\t<bVerSec>70</bVerSec>\r\r\n"
        "\t<eGuid>AV12345678</eGuid>\r\r\n"
        "\t<cNiCheng></cNiCheng>\r\r\n"
        "</item>\r\r\n"
        "<item>\r\r\n"
        "\t<dwHostId>2</dwHostId>\r\r\n"
        "\t<cHostName>" + kLiSiGb + "</cHostName>\r\r\n"
        "\t<cHostIp>10.0.0.2</cHostIp>\r\r\n"
        "\t<cTel>123</cTel>\r\r\n"
        "\t<cMobile>139</cMobile>\r\r\n"
        "\t<bOnlineFlag>1</bOnlineFlag>\r\r\n"
        "\t<cWorkGroup>dev</cWorkGroup>\r\r\n"
        "\t<nSource>8</nSource>\r\r\n"
        "\t<cGuid>M_B</cGuid>\r\r\n"
        "\t<bVerType>0</bVerType>\r\r\n"
        "\t<bVerMain>1</bVerMain>\r\r\n"
        "\t<bVerSec>41</bVerSec>\r\r\n"
        "\t<eGuid>E1</eGuid>\r\r\n"
        "\t<cNiCheng>nick</cNiCheng>\r\r\n"
        "</item>\r\r\n"
        "</hostlist>";
    // clang-format on
    EXPECT_EQ(readFile(file()), expected);
}

TEST_F(HostListFileTest, MergeReportsChangesAndRewritesTheFileOnlyWhenItMust) {
    HostListFile& l = start();
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    struct Step {
        const char* what;
        std::function<void(HostItem&)> change;
        int result;
        bool rewritten;
    };
    const Step steps[] = {
        {"new host", [](HostItem&) {}, 2, true},
        {"unchanged, online", [](HostItem&) {}, -1, false},
        {"fewer sources, online", [](HostItem& r) { r.nSource = 0; }, -1, false},
        {"new name", [](HostItem& r) { r.cHostName = "renamed"; }, 2, true},
        {"new counter", [](HostItem& r) { r.bChangeCount = 5; }, 2, true},
        {"goes offline", [](HostItem& r) { r.bOnlineFlag = 0; }, 2, true},
        {"unchanged, offline", [](HostItem&) {}, -2, true},
    };
    HostItem record = peer("M_B", "10.0.0.2");
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        fs::last_write_time(file(), past);
        const std::string before = readFile(file());
        s.change(record);
        HostItem sent = record;
        sent.dwHostId = 0;
        EXPECT_EQ(l.merge(sent, HostListFile::AfterMerge::kSave), s.result);
        EXPECT_EQ(sent.dwHostId, 2u) << "the caller learns the stored id";
        EXPECT_EQ(fs::last_write_time(file()) != past, s.rewritten);
        if (!s.rewritten) {
            EXPECT_EQ(readFile(file()), before);
        }
    }
    const std::string after = readFile(file());
    EXPECT_NE(after.find("<cHostName>renamed</cHostName>"), std::string::npos);
    EXPECT_NE(after.find("<bOnlineFlag>0</bOnlineFlag>"), std::string::npos);
}

TEST_F(HostListFileTest, GoingOfflineKeepsOnlyTheLastingSourceBits) {
    struct Case {
        std::uint8_t storedOnline;
        std::uint8_t storedSource;
        std::uint8_t recordSource;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {1, 1 | 4 | 8 | 16 | 32, 0, 1 | 16 | 32},
        {1, kSourceOwn, 2 | 4 | 64, 1 | 64},
        {1, 8, 8, 0},
        {1, 2 | 128, 0, 128},
        // Already offline: nothing to clear, the bits add up.
        {0, 1, 4, 5},
    };
    HostListFile& l = start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string guid = "M_H" + std::to_string(n);
        const std::string ip = "10.0.2." + std::to_string(++n);
        HostItem first = peer(guid, ip, c.storedOnline, c.storedSource);
        ASSERT_GT(l.merge(first, HostListFile::AfterMerge::kKeepFile), 1);
        HostItem off = peer(guid, ip, 0, c.recordSource);
        off.cHostName = "offline now";
        l.merge(off, HostListFile::AfterMerge::kKeepFile);
        const HostItem h = stored(guid);
        EXPECT_EQ(h.nSource, c.expected);
        EXPECT_EQ(h.bOnlineFlag, 0);
    }
}

TEST_F(HostListFileTest, MergeCopiesTheRecordButKeepsLocalFields) {
    HostListFile& l = start();
    HostItem first = peer("M_B", "10.0.0.2");
    first.cNiCheng = "nick";
    first.bFlags = kHostFlagCN;
    ASSERT_EQ(l.merge(first, HostListFile::AfterMerge::kKeepFile), 2);

    HostItem next = peer("M_B", "10.0.0.3", 1, kSourceContacted);
    next.cHostName = "new";
    next.cTel = "1";
    next.cMobile = "2";
    next.cComputerName = "box";
    next.bVerType = 6;
    next.bVerSec = 71;
    next.bChangeCount = 9;
    next.bFlags = kHostFlagSL | kHostFlagSM;
    next.cNiCheng = "other";
    ASSERT_EQ(l.merge(next, HostListFile::AfterMerge::kKeepFile), 2);

    const HostItem h = stored("M_B");
    EXPECT_EQ(h.cHostName, "new");
    EXPECT_EQ(h.cTel, "1");
    EXPECT_EQ(h.cMobile, "2");
    EXPECT_EQ(h.cComputerName, "box");
    EXPECT_EQ(h.cHostIp, "10.0.0.3");
    EXPECT_EQ(h.bVerType, 6);
    EXPECT_EQ(h.bVerSec, 71);
    EXPECT_EQ(h.bChangeCount, 9);
    EXPECT_EQ(h.nSource, kSourceReached | kSourceContacted);
    EXPECT_EQ(h.bFlags, kHostFlagSL | kHostFlagCN | kHostFlagSM) << "bit 6 stays, bits 5 and 7 follow";
    EXPECT_EQ(h.cNiCheng, "nick") << "the nickname is local";
    EXPECT_EQ(table->findByAddress("10.0.0.2"), nullptr);
}

TEST_F(HostListFileTest, HearsayRecordsDoNotMoveAHostWeTalkTo) {
    struct Case {
        std::uint8_t storedOnline;
        std::string expectedIp;
    };
    const Case cases[] = {{1, "10.0.0.2"}, {0, "10.0.0.9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.storedOnline));
        HostListFile& l = fresh();
        HostItem first = peer("M_B", "10.0.0.2", c.storedOnline, kSourceReached);
        ASSERT_EQ(l.merge(first, HostListFile::AfterMerge::kKeepFile), 2);

        HostItem hearsay = peer("M_B", "10.0.0.9", 1, kSourceDefault);
        hearsay.cMultiAddr = "10.0.0.2;10.0.0.9;";
        hearsay.bMultiAddr = 1;
        l.merge(hearsay, HostListFile::AfterMerge::kKeepFile);
        const HostItem h = stored("M_B");
        EXPECT_EQ(h.cHostIp, c.expectedIp);
        EXPECT_EQ(table->findByAddress(c.expectedIp)->cGuid, "M_B");
        EXPECT_EQ(h.cMultiAddr, "10.0.0.2;10.0.0.9;");
        EXPECT_EQ(h.bMultiAddr, 1);
    }
}

TEST_F(HostListFileTest, FindAndCompareFindsOnlyUnchangedHostsByCGuidAlone) {
    HostListFile& l = start();
    HostItem b = peer("M_B", "10.0.0.2");
    HostItem e = peer("M_E", "10.0.0.3");
    e.eGuid = "second";
    ASSERT_EQ(l.merge(b, HostListFile::AfterMerge::kKeepFile), 2);
    ASSERT_EQ(l.merge(e, HostListFile::AfterMerge::kKeepFile), 3);

    struct Case {
        const char* what;
        HostRecord record;
        bool found;
    };
    HostItem renamed = peer("M_B", "10.0.0.2");
    renamed.cHostName = "other";
    const Case cases[] = {
        {"unchanged", peer("M_B", "10.0.0.2"), true},
        {"renamed", renamed, false},
        {"other address", peer("M_B", "10.0.0.7"), false},
        {"unknown", peer("M_Q", "10.0.0.2"), false},
        {"has an eGuid", e, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = l.findAndCompare(c.record);
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(found->dwHostId, 2u);
        }
    }
}

TEST_F(HostListFileTest, AFailedSaveIsSilentAndTheNextChangeWritesAgain) {
    HostListFile& l = fresh();
    const fs::path later = dir.path() / "later" / "HostList.xml";
    l.setPath(later);
    HostItem b = peer("M_B", "10.0.0.2");
    EXPECT_EQ(l.merge(b, HostListFile::AfterMerge::kSave), 2);
    EXPECT_FALSE(fs::exists(later.parent_path()));

    fs::create_directory(later.parent_path());
    HostItem renamed = peer("M_B", "10.0.0.2");
    renamed.cHostName = "renamed";
    EXPECT_EQ(l.merge(renamed, HostListFile::AfterMerge::kSave), 2);
    EXPECT_NE(readFile(later).find("<cHostName>renamed</cHostName>"), std::string::npos);
}

// --- change intake -----------------------------------------------------------

HostItem intakeRecord() {
    HostItem r = peer("M_P", "10.0.0.7");
    r.cHostName = "bob";
    r.bVerType = 6;
    return r;
}

std::vector<std::uint8_t> message(const HostRecord& r) {
    const HostRecordImage image = encodeRecord(r);
    return {image.begin(), image.end()};
}

TEST_F(HostListFileTest, IntakeDropsRecordsWithBadAddressNameOrGroup) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool accepted;
    };
    const auto fill = [](std::size_t offset, std::size_t count) {
        return [=](std::vector<std::uint8_t>& m) {
            std::memset(m.data() + offset, '7', count);
            if (count < 64)
                m[offset + count] = 0;
        };
    };
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"address empty", fill(105, 0), false},
        {"address of 15", fill(105, 15), true},
        {"address without NUL", fill(105, 16), false},
        {"name empty", fill(4, 0), false},
        {"name of 29", fill(4, 29), true},
        {"name without NUL", fill(4, 30), false},
        {"group of 63", fill(285, 63), true},
        {"group without NUL", fill(285, 64), false},
        {"short message", [](auto& m) { m.resize(100); }, false},
        {"record and flag byte", [](auto& m) { m.push_back(1); }, true},
        {"empty message", [](auto& m) { m.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostListFile& l = fresh();
        std::vector<std::uint8_t> m = message(intakeRecord());
        c.change(m);
        const auto result = l.handleChangeMessage(m, 1);
        EXPECT_EQ(result.has_value(), c.accepted);
        EXPECT_EQ(table->total(), c.accepted ? 2 : 1);
        if (c.accepted) {
            EXPECT_EQ(*result, 2);
            EXPECT_NE(readFile(file()).find("<cGuid>M_P</cGuid>"), std::string::npos)
                << "an accepted record is saved";
        }
    }
}

TEST_F(HostListFileTest, IntakeEditionFilter) {
    struct Case {
        std::uint8_t own;
        std::uint8_t theirs;
        int isAnswer;
        bool addressIsKey;
        bool accepted;
    };
    const Case cases[] = {
        {2, 2, -1, false, true},  // same edition
        {1, 0, -1, false, true},  // 1 and 6 take 0, 1 and 6
        {1, 6, -1, false, true},
        {6, 1, -1, false, true},
        {6, 0, 3, false, true},
        {1, 2, 1, false, true},  // another edition: the answer flag decides
        {1, 2, 0, false, false},
        {1, 2, 2, false, false},
        {1, 2, 0, true, true},  // address text known as an identity key
        {1, 2, 2, true, true},
        {1, 2, -1, true, false},
        {1, 2, 3, false, false},
        {2, 1, -1, false, false},
        {2, 0, 1, false, true},
        {0, 1, 0, false, false},
        {0, 1, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.own) << " vs " << int(c.theirs) << " isAnswer "
                                        << c.isAnswer << (c.addressIsKey ? " key" : ""));
        HostListFile& l = fresh(fakeMachine(), c.own);
        if (c.addressIsKey) {
            HostItem odd = peer("10.0.0.7", "10.0.0.99");
            ASSERT_GT(l.merge(odd, HostListFile::AfterMerge::kKeepFile), 1);
        }
        HostItem r = intakeRecord();
        r.bVerType = c.theirs;
        EXPECT_EQ(l.handleChangeMessage(message(r), c.isAnswer).has_value(), c.accepted);
        EXPECT_EQ(table->copyByKey("M_P").has_value(), c.accepted);
    }
}

TEST_F(HostListFileTest, IntakeKeepsSeveralAddressesAndTheOwnHostAtLoopback) {
    struct Case {
        std::string list;
        std::uint8_t flag;
        std::string copy;
    };
    const Case cases[] = {
        {"10.0.0.7;10.0.0.8;", 1, "10.0.0.7;10.0.0.8;"},
        {"10.0.0.7;", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        HostListFile& l = fresh();
        HostItem r = intakeRecord();
        r.cAddrList = c.list;
        ASSERT_TRUE(l.handleChangeMessage(message(r), 1));
        const HostItem h = stored("M_P");
        EXPECT_EQ(h.bMultiAddr, c.flag);
        EXPECT_EQ(h.cMultiAddr, c.copy);
    }
}

TEST_F(HostListFileTest, OnlyThisMachineChangesTheOwnEntry) {
    // The own record as the options page publishes it (at 127.0.0.1) renames
    // the own entry; the same record heard at another address (a peer that
    // claims our cGuid) is dropped, and neither the entry nor the file moves.
    struct Case {
        std::string address;
        bool taken;
    };
    const Case cases[] = {{"127.0.0.1", true}, {"10.0.0.1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        HostListFile& l = fresh();
        const std::string fileBefore = readFile(file());
        HostItem own = l.ownItem();
        const std::string oldName = own.cHostName;
        own.cHostName = "new name";
        own.cHostIp = c.address;
        own.nSource = kSourceOwn;
        own.dwHostId = 0;
        EXPECT_EQ(l.handleChangeMessage(message(own), 1).has_value(), c.taken);
        EXPECT_EQ(table->total(), 1);
        const HostItem entry = stored(ownKey());
        EXPECT_EQ(entry.cHostName, c.taken ? "new name" : oldName);
        EXPECT_EQ(entry.cHostIp, "127.0.0.1");
        EXPECT_EQ(table->findByAddress("10.0.0.1"), nullptr);
        if (!c.taken) {
            EXPECT_EQ(readFile(file()), fileBefore);
        }
    }
}

TEST_F(HostListFileTest, AMoveOfAnOnlineHostWeReachedIsHeldUntilItsOldAddressIsChecked) {
    // Anyone may send a record that names another host: a host we reached
    // and hold online moves only once the caller has seen that its old
    // address no longer answers as it (Moves::kChecked).
    struct Case {
        const char* what;
        std::uint8_t online;
        std::uint8_t source;       // of the stored host
        std::uint8_t claimSource;  // of the record that claims it
        std::string claimAt;
        bool held;
    };
    const Case cases[] = {
        {"reached and online", 1, kSourceReached, kSourceReached, "10.0.0.9", true},
        {"reached, contacted and online", 1, kSourceReached | kSourceContacted, kSourceContacted, "10.0.0.9", true},
        {"only contacted", 1, kSourceContacted, kSourceReached, "10.0.0.9", false},
        {"offline", 0, kSourceFile, kSourceReached, "10.0.0.9", false},
        {"same address", 1, kSourceReached, kSourceReached, "10.0.0.7", false},
        {"hearsay never moves it", 1, kSourceReached, kSourceDefault, "10.0.0.9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostListFile& l = fresh();
        HostItem known = peer("M_P", "10.0.0.7", c.online, c.source);
        ASSERT_GT(l.merge(known, HostListFile::AfterMerge::kKeepFile), 1);
        HostItem claim = peer("M_P", c.claimAt, 1, c.claimSource);
        claim.cHostName = "claimed";
        std::string heldFrom;
        const auto result = l.handleChangeMessage(message(claim), 1, HostListFile::Moves::kHeld, &heldFrom);
        EXPECT_EQ(result.has_value(), !c.held);
        EXPECT_EQ(heldFrom, c.held ? "10.0.0.7" : "");
        if (!c.held)
            continue;
        EXPECT_EQ(stored("M_P").cHostIp, "10.0.0.7");
        EXPECT_EQ(stored("M_P").cHostName, "name-M_P");
        EXPECT_EQ(table->findByAddress("10.0.0.9"), nullptr);
        ASSERT_TRUE(l.handleChangeMessage(message(claim), 1, HostListFile::Moves::kChecked));
        EXPECT_EQ(stored("M_P").cHostIp, "10.0.0.9");
        EXPECT_EQ(table->findByAddress("10.0.0.7"), nullptr);
    }
}

TEST_F(HostListFileTest, GatheredSavesWriteTheFileOnceForManyMerges) {
    HostListFile& l = fresh();
    l.gatherSaves(true);
    const std::string before = readFile(file());
    for (int i = 1; i <= 5; ++i) {
        HostItem r = intakeRecord();
        r.cGuid = "M_G" + std::to_string(i);
        r.cHostIp = "10.0.4." + std::to_string(i);
        ASSERT_TRUE(l.handleChangeMessage(message(r), 1));
    }
    EXPECT_EQ(readFile(file()), before) << "nothing written yet";
    EXPECT_FALSE(l.saveIfDue(60000)) << "too soon after the last write";
    EXPECT_TRUE(l.saveIfDue(0));
    EXPECT_NE(readFile(file()).find("<cGuid>M_G5</cGuid>"), std::string::npos);
    EXPECT_FALSE(l.saveIfDue(0)) << "nothing new to write";
}

TEST_F(HostListFileTest, AnIdentityOfTheUsersOwnReplacesTheMachinesIdentity) {
    // A cloned machine shares the machine's numbers with its original: the
    // identity= setting gives it one of its own, without the second part,
    // which a clone shares too.
    // The file of the runs before holds the own entry under the old one,
    // at the own address: that is no other host.
    fresh().save();
    ASSERT_NE(readFile(file()).find("<cGuid>" + std::string(kOwnGuid) + "</cGuid>"), std::string::npos);
    identity = "M_MY_OWN_NAME_LONGER_THAN_A_GUID";
    HostListFile& l = start();
    EXPECT_EQ(l.ownItem().cGuid, "M_MY_OWN_NAME_LO");
    EXPECT_EQ(l.ownItem().eGuid, "");
    EXPECT_EQ(stored("M_MY_OWN_NAME_LO").dwHostId, kOwnHostId);
    EXPECT_EQ(table->total(), 1);
    EXPECT_FALSE(table->copyByKey(ownKey()));
}

TEST_F(HostListFileTest, IntakeWhileOtherThreadsReadTheTableAndTheOwnItem) {
    HostListFile& l = fresh();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            table->cursorReset(CursorMode::Online);
            while (table->cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kIncluded)) {
            }
            (void)l.findAndCompare(intakeRecord());
            (void)table->copyByAddress("127.0.0.1");
            l.updateOwnItem([](HostItem& own) { ++own.bChangeCount; });
        }
    });
    int accepted = 0;
    for (int i = 0; i < 40; ++i) {
        HostItem r = intakeRecord();
        r.cGuid = "M_P" + std::to_string(i % 10);
        r.cHostIp = "10.0.3." + std::to_string(i % 10 + 1);
        r.bChangeCount = static_cast<std::uint8_t>(i);
        accepted += l.handleChangeMessage(message(r), 1).has_value();
    }
    done = true;
    reader.join();
    EXPECT_EQ(accepted, 40);
    EXPECT_EQ(table->total(), 11);
    EXPECT_EQ(stored("M_P9").bChangeCount, 39);
}

// --- own identity ------------------------------------------------------------

TEST(OwnIdentityTest, DiskFirstThenAdapterThenLastResort) {
    struct Case {
        const char* what;
        std::int64_t disk;
        std::string companion;
        std::uint32_t adapter;
        std::string adapterText;
        std::optional<HardwareAddress> lastResort;
        std::string previous;
        std::string guid;
        std::string eGuid;
    };
    const HardwareAddress mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const Case cases[] = {
        {"disk", 512345678, "AV12345678", 725372254, "2B003C5E1A4D", mac, "", "M_512345678",
         "AV12345678"},
        {"disk, long companion", 623220313, std::string(20, 'Z'), 0, "", std::nullopt, "",
         "M_623220313", std::string(19, 'Z')},
        {"disk number too long", INT64_MAX, "A", 0, "", std::nullopt, "", "M_92233720368547", "A"},
        {"no disk", kNoDiskNumber, "", 725372254, "2B003C5E1A4D", mac, "", "M_725372254",
         "2B003C5E1A4D"},
        {"no disk, companion replaced", kNoDiskNumber, "OLD", 725372254, "2B003C5E1A4D", mac, "",
         "M_725372254", "2B003C5E1A4D"},
        {"disk number 1", 1, "", 725372254, "2B003C5E1A4D", std::nullopt, "", "M_725372254",
         "2B003C5E1A4D"},
        {"negative disk number", -5, "", 42, "X", std::nullopt, "", "M_42", "X"},
        {"adapter 1", kNoDiskNumber, "", 1, "000000010000", std::nullopt, "", "X_1",
         "000000010000"},
        {"adapter 600000000", kNoDiskNumber, "", 600000000, "T", std::nullopt, "", "X_600000000",
         "T"},
        {"last resort", kNoDiskNumber, "", 0, "", mac, "", "M_00_1A_2B_3C_4D", ""},
        {"nothing at all", kNoDiskNumber, "", 0, "", std::nullopt, "M_OLD", "M_OLD", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnHostSource s;
        s.diskNumber = [&](std::string* companion) {
            if (!c.companion.empty())
                *companion = c.companion;
            return c.disk;
        };
        s.adapterNumber = [&] { return c.adapter; };
        s.adapterText = [&] { return c.adapterText; };
        s.lastResortAddress = [&] { return c.lastResort; };
        const OwnIdentity id = ownIdentity(s, c.previous);
        EXPECT_EQ(id.cGuid, c.guid);
        EXPECT_EQ(id.eGuid, c.eGuid);
    }
}

}  // namespace
}  // namespace velumo
