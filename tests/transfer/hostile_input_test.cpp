// Hostile records fed to the receiving service through its real connection
// path: names and folders that try to leave the save folder or that no file
// system takes, texts with bytes no encoding has, and numbers that lie.
// Whatever comes, nothing may appear outside the save folder (or the
// staging folder of files stored as temporary), the service keeps serving,
// and the record is refused the way the protocol refuses it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "receive_fixture.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::Clock;
using test::eventually;
using test::FileSender;
using test::FolderSender;
using test::ProtocolClient;
using test::treeOf;

const std::string kRefusal(kUnsafePathRefusal);

// GB18030 of 中: two bytes whose first one, alone at the end of a field,
// begins a character that never ends.
const std::string kZhong = "\xD6\xD0";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// A file-info packet whose path and relative folder are the given bytes, put
// into their fields as they are: no conversion, no NUL when they fill the
// field.
Image<FileInfoPacket::kSize> rawPacket(FileInfoPacket packet, const std::string& path,
                                       const std::string& folder) {
    packet.file.path.clear();
    packet.relativeFolder.clear();
    Image<FileInfoPacket::kSize> image = packet.encode();
    EXPECT_LE(path.size(), FileDescription::kPathField);
    EXPECT_LE(folder.size(), FileInfoPacket::kRelativeFolderField);
    std::memcpy(image.data(), path.data(), std::min(path.size(), FileDescription::kPathField));
    std::memcpy(image.data() + 320, folder.data(), std::min(folder.size(), FileInfoPacket::kRelativeFolderField));
    return image;
}

Image<FolderRecord::kSize> rawFolderRecord(const std::string& name) {
    FolderRecord r;
    r.isFolder = 1;
    r.localPath = "C:\\send\\x";
    Image<FolderRecord::kSize> image = r.encode();
    EXPECT_LE(name.size(), FolderRecord::kPathField);
    std::memcpy(image.data() + 260, name.data(), std::min(name.size(), FolderRecord::kPathField));
    return image;
}

std::string bytesOf(const auto& image) {
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

class HostileInput : public test::ReceiveFixture {
protected:
    // Deep enough that a name climbing a few levels would still land below
    // the test's folder, where the checks see it.
    HostileInput() { saveBelowRoot = "a/b/c/d/save/"; }

    void SetUp() override {
        ReceiveFixture::SetUp();
        fs::create_directories(save());  // every connection makes sure it exists
        staging = options->dataFolder() + "temp/";
    }

    // Entries below the test's folder that were not there in `before`, and
    // of these the ones outside the save and staging folders.
    std::set<std::string> added(const std::set<std::string>& before) {
        std::set<std::string> out;
        for (const auto& e : treeOf(root.path()))
            if (!before.contains(e))
                out.insert(e);
        return out;
    }
    // A folder of the test (ending with '/') as treeOf names it.
    std::string below(const std::string& folder) const {
        return fs::path(folder.substr(0, folder.size() - 1)).lexically_relative(root.path()).string();
    }
    std::vector<std::string> outsideSave(const std::set<std::string>& entries) {
        const std::string saveRel = below(save());
        const std::string stagingRel = below(staging);
        std::vector<std::string> out;
        for (const auto& e : entries) {
            const bool inside = e == saveRel || e.starts_with(saveRel + "/") || e == stagingRel ||
                                e.starts_with(stagingRel + "/");
            if (!inside)
                out.push_back(e);
        }
        return out;
    }

    // A file offered with raw path and relative folder bytes.
    struct RawOffer {
        std::string path;    // bytes of the path field
        std::string folder;  // bytes of the relative folder field
        std::string content;
        std::int32_t folderTaskId = 0;
        std::uint8_t storeAsTemporary = 0;
        // What the data connection's packet says instead, when it differs.
        std::optional<std::pair<std::string, std::string>> dataPathAndFolder;
    };
    // What became of it.
    struct Offered {
        enum Stage {
            kNoHandshake,
            kRefusedAtFileInfo,
            kDataRefusedAtFileInfo,
            kRefusedAtBlock,
            kSent
        };
        Stage stage = kNoHandshake;
        TransferRecord* control = nullptr;  // once its connection ended
        TransferRecord* data = nullptr;
    };
    Offered offerRaw(const RawOffer& raw) {
        auto o = test::offer("C:\\x\\placeholder", raw.content);
        o.relativeFolder = raw.folder.empty() ? "" : "x";  // decides the modes only
        o.folderTaskId = raw.folderTaskId;
        o.storeAsTemporary = raw.storeAsTemporary;
        FileSender s(port(), o);
        const auto image = bytesOf(rawPacket(s.packet(), raw.path, raw.folder));
        const auto dataImage = raw.dataPathAndFolder
                                   ? bytesOf(rawPacket(s.packet(), raw.dataPathAndFolder->first,
                                                       raw.dataPathAndFolder->second))
                                   : image;
        Offered out;
        if (!s.control.connect(port()))
            return out;
        const auto reply = s.control.handshake(s.controlHandshake());
        if (!reply || reply->status != kHandshakeAccepted)
            return out;
        std::int32_t dataHandshakeId = -1;
        auto end = [&](Offered::Stage stage) {
            s.data.close();
            s.control.close();
            out.stage = stage;
            out.control = ended(reply->taskId);
            EXPECT_TRUE(out.control) << "control connection did not end";
            if (dataHandshakeId > 0) {
                out.data = ended(dataHandshakeId);
                EXPECT_TRUE(out.data) << "data connection did not end";
            }
            return out;
        };
        if (!s.control.command(command::kControlFileInfo) || !s.control.sendBytes(image))
            return end(Offered::kRefusedAtFileInfo);
        const auto resume = s.control.readRecord<ResumeReply>();
        if (!resume) {
            EXPECT_TRUE(s.control.endedByPeer());
            return end(Offered::kRefusedAtFileInfo);
        }
        EXPECT_EQ(resume->count, 0);

        EXPECT_TRUE(s.data.connect(port()));
        Handshake h = s.controlHandshake();
        h.kind = kDataConnection;
        h.connectionKey = reply->connectionKey;
        h.mode = raw.folder.empty() ? TransferMode::kDataOfSingleFile : TransferMode::kDataOfFileInFolder;
        h.referenceTaskId = reply->taskId;
        const auto dataReply = s.data.handshake(h);
        EXPECT_TRUE(dataReply && dataReply->status == kHandshakeAccepted);
        if (!dataReply)
            return end(Offered::kRefusedAtBlock);
        dataHandshakeId = dataReply->taskId;
        std::optional<std::int32_t> id;
        if (s.data.command(command::kDataFileInfo) && s.data.sendBytes(dataImage))
            id = s.data.readInt();
        if (!id) {
            EXPECT_TRUE(s.data.endedByPeer());
            return end(Offered::kDataRefusedAtFileInfo);
        }
        EXPECT_EQ(*id, dataHandshakeId);
        BlockHeader header;
        header.file = o.file;
        header.range = RangeRecord::fresh(raw.content.size());
        const auto block = s.data.block(header);
        if (!block || !block->isReady())
            return end(Offered::kRefusedAtBlock);
        EXPECT_TRUE(s.waitCommand());
        EXPECT_TRUE(s.data.sendData(raw.content));
        s.data.close();
        s.finishControl();
        return end(Offered::kSent);
    }

    std::string staging;
};

// A file's path and relative folder bytes, each case through the whole
// exchange: refused at the file-info packet (an unsafe name), refused at the
// block step (a name no file here may have), or stored at its place.
TEST_F(HostileInput, NamesAndFoldersOfFiles) {
    enum Expect {
        kStored,
        kRefused,
        kCannotStore,
        kHidden
    };
    struct Case {
        const char* what;
        std::string path;    // bytes of the path field
        std::string folder;  // bytes of the relative folder field
        Expect expect;
        std::string stored;  // with kStored: the file's place below the save folder
    };
    const std::string longAscii = "C:\\" + std::string(253, 'a');  // fills the field, no NUL
    const Case cases[] = {
        // Mixed separators: both '\' and '/' separate, and either may climb.
        {"mixed separators, name ..", "C:\\x/y\\..", "", kRefused, ""},
        {"mixed separators, no name after the last", "C:/x\\y/", "", kRefused, ""},
        {"mixed separators, a plain name", "C:\\x/y\\mixed.txt", "", kStored, "mixed.txt"},
        {"dot dot then a separator", "C:\\x\\..\\", "", kRefused, ""},
        {"absolute Unix path keeps its last component", "/etc/passwd", "", kStored, "passwd"},
        // Hidden names at the top of the save folder: ~/.ssh, ~/.bashrc if
        // it were the home folder.
        {"three dots are a hidden name", "C:\\x\\...", "", kHidden, ""},
        {"hidden file at the top", "C:\\x\\.bashrc", "", kHidden, ""},
        {"hidden relative folder at the top", "C:\\x\\authorized_keys", ".ssh", kRefused, ""},
        {"hidden relative folder after a dot component", "C:\\x\\evil.desktop", ".\\.config\\autostart",
         kRefused, ""},
        {"relative folder climbs with mixed separators", "C:\\x\\a.txt", "photos\\..//..\\out", kRefused, ""},
        {"relative folder climbs after a doubled separator", "C:\\x\\a.txt", "photos\\\\..\\../out", kRefused,
         ""},
        {"relative folder starting with a slash", "C:\\x\\a.txt", "/photos\\x", kRefused, ""},
        // Bytes that are no GB18030 become '?'; they never merge with a
        // separator or drop one.
        {"invalid bytes in the name", "C:\\x\\bad\xFF\x80name.txt", "", kStored, "bad??name.txt"},
        {"invalid byte before the separator of ..", "C:\\x\\\xFF\\..", "", kRefused, ""},
        {"invalid bytes before a climbing folder", "C:\\x\\a.txt", "\xFF\\..\\out", kRefused, ""},
        {"cut four-byte character before ..", "C:\\x\\\x81\x30\\..", "", kRefused, ""},
        // A GBK character whose second byte is 0x5C ('\') is one character.
        {"backslash byte inside a character of the name", "C:\\x\\\x81\\..", "", kStored,
         "\xE4\xB9\x97.."},
        // Control characters are legal in names here; the file stays inside.
        {"control characters in the name", "C:\\x\\ctl\n\r\t\x01\x7F.txt", "", kStored,
         "ctl\n\r\t\x01\x7F.txt"},
        // Fields without a NUL.
        {"path filling its field, cut inside a character", "C:\\" + std::string(201, 'x') + "\\" + repeat(kZhong, 25) + kZhong.substr(0, 1),
         "", kStored, repeat("中", 25) + "?"},
        // Names that a file may have here, even though the partial file's
        // name (name, dot, suffix) would be longer than that.
        {"name of 253 bytes", longAscii, "", kStored, std::string(253, 'a')},
        {"name of 85 Chinese characters: 255 bytes here", "C:\\" + repeat(kZhong, 85), "", kStored,
         repeat("中", 85)},
        // Longer than any file name here: shortened to fit, then numbered
        // as the shortened name is taken by the case above.
        {"name of 86 Chinese characters: 258 bytes here", "C:\\" + repeat(kZhong, 86), "", kStored,
         repeat("中", 84) + ".1"},
        {"name of 126 Chinese characters and a cut one", "C:\\" + repeat(kZhong, 126) + kZhong.substr(0, 1), "",
         kStored, repeat("中", 84) + ".2"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        const Offered got = offerRaw({c.path, c.folder, "payload of " + std::string(c.what)});
        ASSERT_TRUE(got.control);
        const auto added = this->added(before);
        EXPECT_EQ(outsideSave(added), std::vector<std::string>{});
        switch (c.expect) {
        case kRefused:
            EXPECT_EQ(got.stage, Offered::kRefusedAtFileInfo);
            EXPECT_TRUE(got.control->message.get().starts_with(kRefusal)) << got.control->message.get();
            EXPECT_EQ(added, std::set<std::string>{});
            break;
        case kHidden:
            EXPECT_EQ(got.stage, Offered::kRefusedAtBlock);
            ASSERT_TRUE(got.data);
            EXPECT_NE(got.data->message.get().find(kRefusal), std::string::npos) << got.data->message.get();
            EXPECT_EQ(added, std::set<std::string>{});
            break;
        case kCannotStore:
            EXPECT_EQ(got.stage, Offered::kRefusedAtBlock);
            ASSERT_TRUE(got.data);
            EXPECT_NE(got.data->message.get().find("文件读取错误"), std::string::npos) << got.data->message.get();
            EXPECT_EQ(added, std::set<std::string>{});
            break;
        case kStored:
            EXPECT_EQ(got.stage, Offered::kSent);
            EXPECT_EQ(got.control->errorLevel.load(), ErrorLevel::kNone) << got.control->message.get();
            EXPECT_EQ(got.control->finishedAsPath.get(), save() + c.stored);
            EXPECT_EQ(test::readFile(save() + c.stored), "payload of " + std::string(c.what));
            EXPECT_EQ(added, std::set<std::string>{below(save()) + "/" + c.stored});
            break;
        }
    }

    // The service still works.
    const auto sent = test::sendFile(port(), test::offer("C:\\x\\fine.txt", "fine"));
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    ASSERT_TRUE(finishedOk(sent.controlTaskId));
    EXPECT_EQ(test::readFile(save() + "fine.txt"), "fine");
}

// Folder records: the folder's own name decides the folder of all its files.
TEST_F(HostileInput, FolderNames) {
    struct Case {
        const char* what;
        std::string name;    // bytes of the folder name field
        std::string target;  // below the save folder; empty: refused
    };
    const Case cases[] = {
        {"empty name", "", ""},
        {"climbing with mixed separators", "x\\../..\\", ""},
        {"leading slash before a backslash", "/\\x\\", ""},
        {"mixed separators", "a/b\\c\\", "a/b/c"},
        {"hidden at the top", ".ssh\\", ""},
        {"hidden at the top after a dot component", "./.config\\", ""},
        {"hidden below the top", "project\\.git\\", "project/.git"},
        {"control characters", "ctl\n\x01\x7F\\", "ctl\n\x01\x7F"},
        {"invalid bytes", "\xFF\x80\\", "??"},
        {"backslash byte inside a character", "\x95\\..\\", "\xE6\x98\x9E.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        const std::size_t rows = announced().size();
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        ASSERT_TRUE(client.command(command::kFolder));
        ASSERT_TRUE(client.sendBytes(bytesOf(rawFolderRecord(c.name))));
        const auto id = client.readInt();
        if (c.target.empty()) {
            EXPECT_FALSE(id);
            EXPECT_TRUE(client.endedByPeer());
            // The refusal is shown on a row of its own.
            ASSERT_TRUE(eventually([&] { return announced().size() == rows + 1; }));
            TransferRecord* task = ended(announced().back());
            ASSERT_TRUE(task);
            EXPECT_TRUE(task->message.get().starts_with(kRefusal)) << task->message.get();
            EXPECT_EQ(added(before), std::set<std::string>{});
            continue;
        }
        ASSERT_TRUE(id);
        // One file inside it, its relative folder the folder's name as sent.
        const Offered file = offerRaw({"C:\\send\\x\\f.txt", c.name, "inside", *id});
        EXPECT_EQ(file.stage, Offered::kSent);
        ASSERT_TRUE(client.folderStatus(1));
        TransferRecord* task = ended(*id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->errorLevel.load(), ErrorLevel::kNone) << task->message.get();
        EXPECT_EQ(task->targetFolder.get(), save() + c.target + "/");
        EXPECT_EQ(test::readFile(save() + c.target + "/f.txt"), "inside");
        const auto added = this->added(before);
        EXPECT_EQ(outsideSave(added), std::vector<std::string>{});
        EXPECT_TRUE(added.contains(below(save()) + "/" + c.target + "/f.txt"));
    }
}

// The data connection brings a packet of its own; it passes the same checks.
TEST_F(HostileInput, DataConnectionPacketIsCheckedToo) {
    struct Case {
        const char* what;
        std::string path;
        std::string folder;
    };
    const Case cases[] = {
        {"name ..", "C:\\x\\..", ""},
        {"no name", "C:\\x/", ""},
        {"climbing relative folder", "C:\\x\\d.txt", "..\\out"},
        {"absolute relative folder", "C:\\x\\d.txt", "/tmp/out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        RawOffer raw{"C:\\x\\fine-control.txt", "", "data"};
        raw.dataPathAndFolder = {c.path, c.folder};
        const Offered got = offerRaw(raw);
        EXPECT_EQ(got.stage, Offered::kDataRefusedAtFileInfo);
        ASSERT_TRUE(got.data);
        EXPECT_TRUE(got.data->message.get().starts_with(kRefusal)) << got.data->message.get();
        EXPECT_EQ(added(before), std::set<std::string>{});
    }
}

// Files stored as temporary go to the staging folder and nowhere else.
TEST_F(HostileInput, StagedFilesStayInTheStagingFolder) {
    struct Case {
        const char* what;
        std::string path;
        std::string folder;
        std::uint8_t flag;
        std::string stored;  // relative to the test's folder; empty: refused
    };
    const std::string stagingRel = below(staging) + "/";
    const Case cases[] = {
        {"staged file", "C:\\x\\staged.txt", "", 1, stagingRel + "staged.txt"},
        {"staged name ..", "C:\\x\\..", "", 1, ""},
        {"staged with a climbing relative folder", "C:\\x\\s.txt", "..\\..\\out", 1, ""},
        {"staged with an absolute relative folder", "C:\\x\\s.txt", "\\out", 1, ""},
        {"flag 2 is no staging", "C:\\x\\flag2.txt", "", 2, below(save()) + "/flag2.txt"},
        {"flag 255 is no staging", "C:\\x\\flag255.txt", "", 255, below(save()) + "/flag255.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        RawOffer raw{c.path, c.folder, "staged content"};
        raw.storeAsTemporary = c.flag;
        const Offered got = offerRaw(raw);
        ASSERT_TRUE(got.control);
        const auto added = this->added(before);
        EXPECT_EQ(outsideSave(added), std::vector<std::string>{});
        if (c.stored.empty()) {
            EXPECT_EQ(got.stage, Offered::kRefusedAtFileInfo);
            EXPECT_TRUE(got.control->message.get().starts_with(kRefusal)) << got.control->message.get();
            EXPECT_EQ(added, std::set<std::string>{});
            continue;
        }
        EXPECT_EQ(got.stage, Offered::kSent);
        EXPECT_EQ(got.control->errorLevel.load(), ErrorLevel::kNone) << got.control->message.get();
        EXPECT_EQ(test::readFile(root.path() / c.stored), "staged content");
        EXPECT_TRUE(added.contains(c.stored)) << testing::PrintToString(added);
    }
}

// Handshake numbers and key fields that no sender of ours writes.
TEST_F(HostileInput, HandshakeFields) {
    FileSender open(port(), test::offer("C:\\x\\open.txt", "0123456789"));
    ASSERT_TRUE(open.openControl());
    const std::string fullKey(Handshake::kConnectionKeyField, 'k');  // no NUL
    struct Case {
        const char* what;
        std::int32_t kind;
        std::string key;  // raw bytes of the key field
        std::int32_t reference;
        bool accepted;
    };
    const Case cases[] = {
        {"lowest kind without a key", INT32_MIN, "", 0, false},
        {"kind -1 without a key", -1, "", 0, false},
        {"kind 0 without a key", 0, "", 0, false},
        {"data handshake with a key filling its field", kDataConnection, fullKey, open.controlReply.taskId, false},
        {"control handshake with a key filling its field", kControlConnection, fullKey, 0, false},
        // The reference id only speeds up the search: the key decides.
        {"data handshake with a negative reference", kDataConnection, open.controlReply.connectionKey, -1, true},
        {"data handshake with the highest reference", kDataConnection, open.controlReply.connectionKey, INT32_MAX,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        Handshake h = open.controlHandshake();
        h.kind = c.kind;
        h.connectionKey.clear();
        h.mode = c.kind == kControlConnection ? TransferMode::kSingleFile : TransferMode::kDataOfSingleFile;
        h.referenceTaskId = c.reference;
        auto image = h.encode();
        std::memcpy(image.data() + 4, c.key.data(), c.key.size());
        ASSERT_TRUE(client.command(command::kHandshake));
        ASSERT_TRUE(client.sendBytes(bytesOf(image)));
        const auto reply = client.readRecord<HandshakeReply>();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.accepted ? kHandshakeAccepted : kHandshakeRefused);
        if (c.accepted) {
            EXPECT_EQ(table.find(open.controlReply.taskId)->linkedTask.load(), table.find(reply->taskId));
            client.close();
        } else {
            EXPECT_TRUE(client.endedByPeer());
        }
    }
    EXPECT_EQ(treeOf(save()), std::set<std::string>{});
}

// Text messages: the length decides what is read, and the text reaches the
// owner as it is, markup and control characters included (the window shows
// it as plain text, the command line escapes control characters).
TEST_F(HostileInput, TextMessages) {
    const std::string outOfRange = "<font color=red><i>系统提示:超出可接收长度范围</i></font>";
    struct Case {
        const char* what;
        std::int32_t length;
        std::string bytes;
        bool thenShutDown;  // the sender ends its side after the bytes
        std::string shown;
    };
    const Case cases[] = {
        {"lowest length", INT32_MIN, "abc", false, outOfRange},
        {"highest length", INT32_MAX, "abc", false, outOfRange},
        {"largest accepted length, a few bytes, then the end", 65536, "hello", true, "hello"},
        {"one byte more than 64 KiB", 65537, "hello", false, outOfRange},
        {"a length of 100 MB", 100 * 1024 * 1024, "hello", false, outOfRange},
        {"length shorter than the bytes", 3, "abcdefgh", false, "abc"},
        {"markup stays text", 0, "<script>alert(1)</script> &amp; &lt;b&gt; <b>bold</b>", false,
         "<script>alert(1)</script> &amp; &lt;b&gt; <b>bold</b>"},
        {"control characters stay", 0, "line1\r\nline2\t\x01\x7F\x1B[31m", false, "line1\r\nline2\t\x01\x7F\x1B[31m"},
        {"invalid bytes become question marks", 0, "ok\xFF\x80", false, "ok??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.clear();
        const std::int32_t n = c.length != 0 ? c.length : static_cast<std::int32_t>(c.bytes.size());
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        const auto start = Clock::now();
        ASSERT_TRUE(client.sendBytes(bytesOf(encodeInt32(command::kText)) + bytesOf(encodeInt32(n)) + c.bytes));
        if (c.thenShutDown)
            ::shutdown(client.socket().handle(), SHUT_WR);
        EXPECT_EQ(client.readInt(), command::kTextAnswer);
        EXPECT_TRUE(client.endedByPeer());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        const auto seen = ownerEvents();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, test::OwnerEvent::kText);
        EXPECT_EQ(seen[0].b, c.shown);
    }
    EXPECT_EQ(table.find(1), nullptr);  // no task for a text
}

// Sizes and ranges of a block header that lie: the receiver answers that it
// cannot store the file and writes nothing, however the numbers wrap.
TEST_F(HostileInput, BlockSizesAndRanges) {
    constexpr std::uint64_t n = 1000;
    constexpr std::uint64_t top = UINT64_MAX;
    constexpr std::uint64_t largestOffset = INT64_MAX;
    struct Case {
        const char* what;
        std::uint64_t size;        // in both file-info packets
        std::uint64_t headerSize;  // in the block header
        RangeRecord range;
    };
    const Case cases[] = {
        {"stored count at the top", n, n, {0, n, top, 1, 1}},
        {"start near the top, wrapping to the end", n, n, {top - 15, 16, 0, 1, 1}},
        {"start near the top, wrapping past the end", n, n, {top - 15, 32, 0, 1, 1}},
        {"length at the top", n, n, {0, top, 0, 1, 1}},
        {"header size at the top", n, top, RangeRecord::fresh(top)},
        // The partial file would need offsets past what a file can have;
        // size plus its trailer wraps to a few bytes for the first two.
        {"file size at the top", top, top, RangeRecord::fresh(top)},
        {"file size whose trailer wraps to zero", top - 31, top - 31, RangeRecord::fresh(top - 31)},
        {"file size beyond the largest offset", largestOffset + 1, largestOffset + 1,
         RangeRecord::fresh(largestOffset + 1)},
        {"file size at the largest offset", largestOffset, largestOffset, RangeRecord::fresh(largestOffset)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        auto o = test::offer("C:\\x\\lying-" + std::to_string(&c - cases) + ".bin", "");
        o.file.size = c.size;
        FileSender s(port(), o);
        ASSERT_TRUE(s.openControl());
        ASSERT_TRUE(s.data.connect(port()));
        Handshake h = s.controlHandshake();
        h.kind = kDataConnection;
        h.connectionKey = s.controlReply.connectionKey;
        h.mode = TransferMode::kDataOfSingleFile;
        h.referenceTaskId = s.controlReply.taskId;
        const auto reply = s.data.handshake(h);
        ASSERT_TRUE(reply && reply->status == kHandshakeAccepted);
        ASSERT_TRUE(s.data.dataFileInfo(s.packet()));
        BlockHeader header;
        header.file = o.file;
        header.file.size = c.headerSize;
        header.range = c.range;
        const auto block = s.data.block(header);
        ASSERT_TRUE(block);
        EXPECT_EQ(*block, BlockReply::cannotStore());
        // A sender that goes on anyway is not read.
        s.data.sendData(std::string(PartialFileWriter::kBatchThreshold + kChunkSize, 'z'));
        s.data.close();
        s.control.close();
        TransferRecord* data = ended(reply->taskId);
        ASSERT_TRUE(data);
        EXPECT_NE(data->message.get().find("接收文件块信息失败"), std::string::npos) << data->message.get();
        EXPECT_TRUE(ended(s.controlReply.taskId));
        EXPECT_EQ(added(before), std::set<std::string>{});
    }
}

// Command 7 for a file of the largest size that the receiver never got.
TEST_F(HostileInput, HaveAllForAFileNeverSent) {
    for (const std::uint64_t size : {UINT64_MAX, std::uint64_t{INT64_MAX}, std::uint64_t{1} << 40}) {
        SCOPED_TRACE(size);
        auto o = test::offer("C:\\x\\never.bin", "");
        o.file.size = size;
        FileSender s(port(), o);
        ASSERT_TRUE(s.openControl());
        EXPECT_EQ(s.resume.reply.count, 0);
        ASSERT_TRUE(s.haveAllCommand());
        s.control.close();
        TransferRecord* control = ended(s.controlReply.taskId);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->message.get(), "重命名失败,文件是否在使用中?");
        EXPECT_TRUE(control->finishedAsPath.empty());
    }
    EXPECT_EQ(treeOf(save()), std::set<std::string>{});
}

// A sender that writes more after the wait command and then closes, without
// ever opening its data connection, is gone: the bytes nobody reads must not
// hold its control connection (found by the receiving fuzz target).
TEST_F(HostileInput, BytesAfterTheWaitDoNotHoldAGoneSender) {
    for (const std::string_view stray : {std::string_view("x"), std::string_view("\x06\0\0\0\x0c\0\0\0", 8)}) {
        SCOPED_TRACE(stray.size());
        FileSender s(port(), test::offer("C:\\x\\stray.txt", "abc"));
        ASSERT_TRUE(s.openControl());
        ASSERT_TRUE(s.waitCommand());
        ASSERT_TRUE(s.control.sendBytes(stray));
        ::shutdown(s.control.socket().handle(), SHUT_WR);
        TransferRecord* control = ended(s.controlReply.taskId);
        ASSERT_TRUE(control) << "the control connection did not end";
        EXPECT_EQ(control->message.get(), "对方取消了发送");
        EXPECT_EQ(treeOf(save()), std::set<std::string>{});
    }
}

// An empty folder (status -3) whose folder cannot be made is no success.
TEST_F(HostileInput, EmptyFolderThatCannotBeCreatedFails) {
    std::ofstream(save() + "held") << "a file where the folder would go";
    struct Case {
        const char* what;
        std::string name;
    };
    const Case cases[] = {
        {"a file holds the name", "held\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = treeOf(root.path());
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        ASSERT_TRUE(client.command(command::kFolder));
        ASSERT_TRUE(client.sendBytes(bytesOf(rawFolderRecord(c.name))));
        const auto id = client.readInt();
        ASSERT_TRUE(id);
        ASSERT_TRUE(client.folderStatus(folder_status::kEmpty));
        TransferRecord* task = ended(*id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->errorLevel.load(), ErrorLevel::kFailed);
        EXPECT_EQ(task->message.get(), "文件异常");
        EXPECT_EQ(task->finished.load(), 1);
        const auto row = endReport(*id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->outcome, ErrorLevel::kFailed);
        EXPECT_EQ(row->message, "文件异常");
        EXPECT_EQ(added(before), std::set<std::string>{});
    }
}

// A folder status that claims more files than will ever come: the wait for
// them is bounded, and the folder ends.
TEST_F(HostileInput, FolderCountThatNeverComesEndsTheWait) {
    FolderSender folder(port(), "many");
    ASSERT_GT(folder.taskId, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(folder.client.folderStatus(INT32_MAX));
    TransferRecord* task = table.find(folder.taskId);
    ASSERT_TRUE(task);
    ASSERT_TRUE(eventually([&] { return task->hasPhase(Phase::kConnectionClosed); }, 20000));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(ReceiveService::kFolderCountPeriodMs *
                                                (ReceiveService::kFolderCountChecks - 2)));
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_EQ(task->finished.load(), 1);
    EXPECT_EQ(task->filesDone.load(), 0u);
}

// The same wait with a bound set: it ends at that bound, and a count that
// is there already ends it at once.
TEST_F(HostileInput, FolderCountWaitEndsAtTheBoundSet) {
    service->setMonitorWaits({.folderCount = std::chrono::milliseconds(150)});
    struct Case {
        std::int32_t status;
        bool waits;
    } cases[] = {{INT32_MAX, true}, {folder_status::kEmpty, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FolderSender folder(port(), "bounded");
        ASSERT_GT(folder.taskId, 0);
        const auto start = Clock::now();
        ASSERT_TRUE(folder.client.folderStatus(c.status));
        TransferRecord* task = table.find(folder.taskId);
        ASSERT_TRUE(task);
        ASSERT_TRUE(eventually([&] { return task->hasPhase(Phase::kConnectionClosed); }, 5000));
        const auto waited = Clock::now() - start;
        if (c.waits) {
            EXPECT_GE(waited, std::chrono::milliseconds(145));  // the wait counts whole ms
        }
        EXPECT_LT(waited, std::chrono::milliseconds(c.waits ? 3000 : 1000));
        EXPECT_EQ(task->finished.load(), 1);
        EXPECT_EQ(task->errorLevel.load(), ErrorLevel::kNone) << task->message.get();
    }
}

// With a shorter period set, the control monitor notices sooner that a
// sender went before opening its data connection: five of them in less
// time than one period of the default.
TEST_F(HostileInput, MonitorPeriodSetBoundsTheLookForAGoneSender) {
    service->setMonitorWaits({.period = std::chrono::milliseconds(10)});
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        FileSender s(port(), test::offer("C:\\x\\gone" + std::to_string(i) + ".txt", "abc"));
        ASSERT_TRUE(s.openControl());
        ASSERT_TRUE(s.waitCommand());
        ::shutdown(s.control.socket().handle(), SHUT_WR);
        ASSERT_TRUE(s.control.endedByPeer());
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(ReceiveService::kMonitorPeriodMs));
}

// A partial file whose name had to be shortened is found again by the next
// offer of the same file, which resumes it.
TEST_F(HostileInput, LongNameResumes) {
    const std::string name = std::string(240, 'r') + ".bin";  // fits; with the suffix it would not
    const auto o = test::offer("C:\\x\\" + name, test::randomBytes(PartialFileWriter::kBatchThreshold + 3 * kChunkSize, 7));
    const std::uint64_t firstBatch = 26 * kChunkSize;  // the first batch past the threshold
    {
        FileSender s(port(), o);
        ASSERT_TRUE(s.openControl());
        EXPECT_EQ(s.resume.reply.count, 0);
        ASSERT_TRUE(s.openData());
        ASSERT_TRUE(s.waitCommand());
        ASSERT_TRUE(s.sendData(firstBatch + 1000));
        ASSERT_TRUE(eventually([&] {
            return table.find(s.dataTaskId)->blockHeader.get().range.stored >= firstBatch;
        }));
        s.data.reset();
        s.control.reset();
        ASSERT_TRUE(ended(s.controlReply.taskId));
    }
    EXPECT_FALSE(fs::exists(save() + name));
    std::vector<std::string> partials;
    for (const auto& e : fs::directory_iterator(save()))
        partials.push_back(e.path().filename().string());
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_LE(partials[0].size(), 255u);
    EXPECT_TRUE(partials[0].starts_with(std::string(200, 'r'))) << partials[0];

    const auto again = test::sendFile(port(), o);
    ASSERT_TRUE(again.ok) << again.failedStep;
    EXPECT_EQ(again.resumedFrom.stored, firstBatch);
    ASSERT_TRUE(finishedOk(again.controlTaskId));
    EXPECT_EQ(test::readFile(save() + name), o.content);
    EXPECT_EQ(treeOf(save()), std::set<std::string>{name});
}

}  // namespace
}  // namespace velumo
