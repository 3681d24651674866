/*
 * Checks how a received file gets its place on disk. The target folder is put together from the
 * settings, the date, the sender's host name and the folder named on the wire; a final name is
 * then chosen around what that folder holds, and the file is moved there without replacing
 * anything. The steps that judge names return a CheckedPath with either a path or a refusal, and a
 * refused one has an empty path. The rules on names alone are checked with tables of strings,
 * those on existing files in a real temporary folder whose trash is redirected to lie beside it.
 */
#include "transfer/save_rules.h"

#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hosts/host_table.h"
#include "support/host_items.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;

// Month and day have one digit, so the expected paths also show that both are padded to two:
// 2024-03-07.
const LocalDate kDate{2024, 3, 7};

class HostNames : public ::testing::Test {
protected:
    HostNames() {
        own = test::makeOwnHost("M_OWN", "SELF");
        hosts.setOwnItem(&own);
        HostItem peer = test::makeHost("M_PEER", "PC-12", "192.168.1.12", {.source = kSourceContacted});
        hosts.upsert(peer);
    }
    // The table is given the address of this item, so it is declared before the table and
    // destroyed after it.
    HostItem own;
    HostTable hosts;
};

TEST_F(HostNames, LookUpByPeerAddress) {
    EXPECT_EQ(hostNameOf(hosts, "192.168.1.12"), "PC-12");
    // The loopback address stands for this machine and gives the own host's name. An unknown
    // address gives an empty name, which the folder rules take as no sender level at all.
    EXPECT_EQ(hostNameOf(hosts, "127.0.0.1"), "SELF");
    EXPECT_EQ(hostNameOf(hosts, "192.168.1.99"), "");
}

TEST_F(HostNames, TargetFolderOfATask) {
    // The levels come in a fixed order: date, sender, relative folder. Date type 1 adds
    // year-month-day, 2 and 3 add year-month, the others nothing. The sender level falls away with
    // autoRecv 2 or without a known host name. A file stored as temporary ignores all of this and
    // goes to the temp folder below the data folder, even with date, sender and relative folder
    // given.
    const struct {
        const char* what;
        int dirTimeType;
        int autoRecv;
        const char* peer;
        const char* relative;
        bool temporary;
        const char* expected;
    } cases[] = {
        {"date, sender, relative folder", 1, 1, "192.168.1.12", "photos\\2020", false,
         "/recv/2024-03-07/Tarnbox from PC-12/photos/2020/"},
        {"no date, unknown host", 0, 1, "192.168.1.99", "photos\\2020", false, "/recv/photos/2020/"},
        {"year-month (2)", 2, 1, "192.168.1.12", "", false, "/recv/2024-03/Tarnbox from PC-12/"},
        {"year-month (3)", 3, 1, "192.168.1.12", "", false, "/recv/2024-03/Tarnbox from PC-12/"},
        {"other date types: none", 4, 1, "192.168.1.12", "", false, "/recv/Tarnbox from PC-12/"},
        {"autorecv 2: no sender folder", 1, 2, "192.168.1.12", "a\\b", false, "/recv/2024-03-07/a/b/"},
        {"own address", 0, 0, "127.0.0.1", "", false, "/recv/Tarnbox from SELF/"},
        {"empty relative folder ends with the date", 1, 2, "192.168.1.12", "", false,
         "/recv/2024-03-07/"},
        {"nothing added", 0, 1, "192.168.1.99", "", false, "/recv/"},
        {"trailing backslash of a folder's own files", 0, 2, "", "photos\\", false, "/recv/photos/"},
        {"forward slashes separate too", 0, 2, "", "a/b\\c", false, "/recv/a/b/c/"},
        {"stored as temporary", 1, 1, "192.168.1.12", "photos\\2020", true, "/data/temp/"},
    };
    SaveSettings settings{"/recv/", "/data/"};
    for (const auto& c : cases) {
        settings.dirTimeType = c.dirTimeType;
        settings.autoRecv = c.autoRecv;
        // The host name is looked up from the address first, as one chain, so a row with an
        // unknown address also tests what an empty name does to the path.
        const CheckedPath got =
            targetFolder(settings, kDate, c.temporary, c.relative, hostNameOf(hosts, c.peer));
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.refusal;
        EXPECT_EQ(got.path, c.expected) << c.what;
    }
}

TEST(TargetFolder, SaveFolderFormsAndUnsafeHostNames) {
    // Neither folder ends in a slash here, yet the results must be the same as with one. Settings
    // left at their defaults add no date level.
    SaveSettings settings{"/recv", "/data"};
    EXPECT_EQ(targetFolder(settings, kDate, false, "x", "").path, "/recv/x/");
    EXPECT_EQ(targetFolder(settings, kDate, true, "", "").path, "/data/temp/");
    settings.saveFolder = "/home//me/recv//";
    EXPECT_EQ(targetFolder(settings, kDate, false, "", "").path, "/home/me/recv/");
    // A host name from the network stays one folder level.
    settings.saveFolder = "/recv/";
    // Each separator of either kind becomes an underscore while the dots stay, so ../..\etc turns
    // into the single name .._.._etc, which cannot climb.
    EXPECT_EQ(targetFolder(settings, kDate, false, "", "../..\\etc").path,
              "/recv/Tarnbox from .._.._etc/");
}

TEST(FolderTarget, FolderNameGoesBelowTheTaskFolder) {
    SaveSettings settings{"/recv/", "/data/", 1, 1};
    EXPECT_EQ(folderTarget(settings, kDate, "photos\\", "PC-12").path,
              "/recv/2024-03-07/Tarnbox from PC-12/photos/");
    // A lone dot adds no level, and with no host name the sender level is missing too, so only the
    // date stands before a/b.
    EXPECT_EQ(folderTarget(settings, kDate, "a\\.\\b\\", "").path, "/recv/2024-03-07/a/b/");
    settings.dirTimeType = 0;
    EXPECT_EQ(folderTarget(settings, kDate, "", "").path, "/recv/");
    const CheckedPath up = folderTarget(settings, kDate, "..\\", "PC-12");
    EXPECT_FALSE(up.ok());
    // A refusal leaves no path behind, so a caller has no half-cleaned folder it could use by
    // mistake.
    EXPECT_TRUE(up.path.empty());
}

TEST(WireNames, FoldersThatWouldLeaveTheSaveFolderAreRefused) {
    // A component of two dots is refused wherever it stands, even in a\..\b, which would stay
    // inside the folder. Absolute folders are refused too. Empty components and single dots are
    // dropped, and backslashes come out as slashes without one at the end.
    const struct {
        const char* folder;
        bool ok;
        const char* cleaned;
    } cases[] = {
        {"..\\x", false, ""},
        {"a\\..\\b", false, ""},
        {"\\abs", false, ""},
        {"/abs", false, ""},
        {"a/../../b", false, ""},
        {"..", false, ""},
        {"a\\..", false, ""},
        {"a\\.\\b\\", true, "a/b"},
        {"a\\\\b", true, "a/b"},
        {".", true, ""},
        {"", true, ""},
        {"...\\x", true, ".../x"},  // only ".." climbs
        {"v1.2\\a..b", true, "v1.2/a..b"},
    };
    for (const auto& c : cases) {
        const CheckedPath got = cleanWireFolder(c.folder);
        EXPECT_EQ(got.ok(), c.ok) << c.folder;
        EXPECT_EQ(got.path, c.cleaned) << c.folder;
        if (!c.ok) {
            // The refusal quotes the folder just as it came over the wire, so the message shows
            // what the sender really asked for.
            EXPECT_EQ(got.refusal, std::string(kUnsafePathRefusal) + c.folder);
        }
    }
    SaveSettings settings{"/recv/", "/data/"};
    // The same folders must be refused when they come in through targetFolder, which is expected
    // to pass the refusal on and not to build a path from the part it could clean.
    for (const char* relative : {"..\\x", "\\abs", "a/../../b"}) {
        const CheckedPath got = targetFolder(settings, kDate, false, relative, "");
        EXPECT_FALSE(got.ok()) << relative;
        EXPECT_TRUE(got.path.empty()) << relative;
    }
}

TEST(WireNames, FileNameIsTheLastComponentOnly) {
    // Only what follows the last separator of either kind counts, so two dots earlier in the path
    // do no harm: C:\a\..\..\x.txt gives x.txt. The path is refused when that last part is empty
    // or one or two dots, and also when there is no separator after the first character.
    const struct {
        const char* wirePath;
        const char* name;  // nullptr: refused
    } cases[] = {
        {"C:\\data\\report.doc", "report.doc"},
        {"/home/u/report.doc", "report.doc"},
        {"C:\\data/sub/x.txt", "x.txt"},
        {"..\\x", "x"},
        {"C:\\a\\..\\..\\x.txt", "x.txt"},
        {"C:\\in\\.", nullptr},
        {"C:\\in\\..", nullptr},
        {"C:\\in\\", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"\\x", nullptr},  // the only separator is the first character
        {"x", nullptr},    // no separator: no name
    };
    for (const auto& c : cases) {
        const CheckedPath got = receivedFileName(c.wirePath);
        if (c.name) {
            EXPECT_TRUE(got.ok()) << c.wirePath << ": " << got.refusal;
            EXPECT_EQ(got.path, c.name) << c.wirePath;
        } else {
            EXPECT_FALSE(got.ok()) << c.wirePath << " gave " << got.path;
            // Searching backwards from position 0 can only match at the start, so this tests that
            // the refusal begins with the fixed text.
            EXPECT_EQ(got.refusal.rfind(kUnsafePathRefusal, 0), 0u);
        }
    }
}

TEST(CreateFolders, CreatesMissingLevelsAndStopsAtABlockedOne) {
    test::TempDir dir;
    const std::string deep = dir.str() + "/a/b/c/";
    EXPECT_TRUE(createFolders(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // Folders that already exist count as success, so callers need not check for them first.
    EXPECT_TRUE(createFolders(deep));  // all there already
    EXPECT_TRUE(createFolders(dir.str() + "/a/b/d"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/d"));

    dir.write("a/file", "x");
    // A regular file stands where a folder is needed. The call must fail and leave the file as it
    // is, not replace it to make way.
    EXPECT_FALSE(createFolders(dir.str() + "/a/file/x/y/"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "a/file"));
}

// Files present in a folder, then the final name of a received file.
class FinalName : public ::testing::Test {
protected:
    std::string in(const std::string& name) const { return folder + name; }
    // The final name in the test's folder: its path, or the refusal.
    std::string chosen(const SaveSettings& settings, const std::string& file, bool overwrite,
                       std::string_view host) const {
        // The final name is looked for through an open descriptor of the folder, while the
        // folder's path is passed along to build the path that is returned.
        const OwnedFd fd = openFolder(folder);
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_TRUE(fd.valid());
        const CheckedPath p = finalName(settings, fd.get(), folder, file, overwrite, host);
        return p.ok() ? p.path : p.refusal;
    }
    bool readable(const std::string& name) const {
        // The temporary that owns the descriptor lives until the end of the full expression, so
        // the descriptor stays open during the call.
        return canOpenForReading(openFolder(folder).get(), name);
    }
    void put(const std::string& name, const std::string& content = "old") const {
        fs::create_directories(fs::path(in(name)).parent_path());
        FILE* f = std::fopen(in(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(content.c_str(), f);
        std::fclose(f);
    }

    // Must stay the first member: the folder and the trash location below are built from it, and
    // members are initialized in the order of their declaration.
    test::TempDir dir;
    // The dot in the folder's name is there on purpose. A search for the extension over the whole
    // path would split README inside v1.2, while the right result is README.1.
    const std::string folder = dir.str() + "/v1.2/";
    // What an overwrite replaces goes to this trash.
    test::ScopedEnv dataHome{"XDG_DATA_HOME", dir.str() + "/data"};
    std::string trashed(const std::string& name) const { return dir.str() + "/data/Trash/files/" + name; }
};

TEST_F(FinalName, ConflictRules) {
    // A free name is taken as it is. Otherwise the first free number, counted from 1, goes before
    // the last extension, so a.tar.gz becomes a.tar.1.gz. With recvFileRename 1 the sender's name
    // is added first, even without a conflict, and a number comes after it. Overwriting skips both
    // and keeps the plain name.
    const struct {
        const char* what;
        std::vector<std::string> existing;
        const char* file;
        bool overwrite;
        int recvFileRename;
        const char* host;
        const char* expected;
    } cases[] = {
        {"free name", {}, "report.doc", false, 0, "PC-12", "report.doc"},
        {"taken", {"report.doc"}, "report.doc", false, 0, "", "report.1.doc"},
        {"1 taken too", {"report.doc", "report.1.doc"}, "report.doc", false, 0, "", "report.2.doc"},
        {"1 and 2 taken", {"report.doc", "report.1.doc", "report.2.doc"}, "report.doc", false, 0, "", "report.3.doc"},
        {"no extension in a folder with a dot", {"README"}, "README", false, 0, "", "README.1"},
        {"last dot splits", {"a.tar.gz"}, "a.tar.gz", false, 0, "", "a.tar.1.gz"},
        {"sender name", {}, "report.doc", false, 1, "PC-12", "report-(PC-12).doc"},
        {"sender name, plain name taken", {"report.doc"}, "report.doc", false, 1, "PC-12", "report-(PC-12).doc"},
        {"sender name taken", {"report-(PC-12).doc"}, "report.doc", false, 1, "PC-12", "report-(PC-12).1.doc"},
        {"sender name without extension", {}, "README", false, 1, "pc.lan", "README-(pc.lan)"},
        {"empty host name", {}, "report.doc", false, 1, "", "report-().doc"},
        {"host name stays in the name", {}, "r.doc", false, 1, "a/../b", "r-(a_.._b).doc"},
        {"overwrite replaces, no number, no sender name", {"report.doc", "report.1.doc"}, "report.doc", true, 1, "PC-12", "report.doc"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, since a file left by the case before would change
        // the number that is chosen.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& e : c.existing)
            put(e);
        SaveSettings settings{"/recv/", "/data/", 0, 0, c.recvFileRename};
        EXPECT_EQ(chosen(settings, c.file, c.overwrite, c.host), in(c.expected)) << c.what;
        // Choosing the name with overwrite is not a mere lookup: it moves the old file to the
        // trash, so the name is already free when the received file is moved onto it.
        if (c.overwrite) {
            EXPECT_FALSE(fs::exists(in(c.file))) << c.what << ": still there";
            EXPECT_EQ(test::readFile(trashed(c.file)), "old") << c.what << ": not in the trash";
        }
        // Apart from a file that is being overwritten, choosing a name must leave everything in
        // the folder in place.
        for (const auto& e : c.existing) {
            if (!c.overwrite || e != c.file) {
                EXPECT_TRUE(fs::exists(in(e))) << c.what << ": " << e << " was touched";
            }
        }
    }
}

TEST_F(FinalName, SenderNameAndNumberShortenALongNameToFit) {
    // 84 characters of 3 bytes and ".txt": 256 bytes, one more than a name holds.
    std::string stem;
    // Two different characters alternate, so the expected names also show that the start of the
    // stem is what is kept.
    for (int i = 0; i < 84; ++i)
        stem += i % 2 ? "名" : "文";
    auto first = [&](int chars) { return stem.substr(0, static_cast<std::size_t>(chars) * 3); };
    // Whole characters are dropped from the stem until the name fits into 255 bytes. Plain: 83 * 3
    // + 4 = 253. Numbered: 249 + 6 = 255. With the sender's name: 81 * 3 + 8 + 4 = 255. With both,
    // 81 characters would give 243 + 8 + 6 = 257, so 80 remain: 254.
    const struct {
        const char* what;
        std::vector<std::string> existing;
        int recvFileRename;
        std::string expected;
    } cases[] = {
        {"name alone", {}, 0, first(83) + ".txt"},
        {"numbered", {first(83) + ".txt"}, 0, first(83) + ".1.txt"},
        {"sender name", {}, 1, first(81) + "-(PC-12).txt"},
        {"sender name numbered", {first(81) + "-(PC-12).txt"}, 1, first(80) + "-(PC-12).1.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& e : c.existing)
            put(e);
        SaveSettings settings{"/recv/", "/data/", 0, 0, c.recvFileRename};
        // The name is fitted once before it is chosen, and it must be shortened again inside when
        // the sender's name or a number is added.
        EXPECT_EQ(chosen(settings, fitName(stem + ".txt"), false, "PC-12"), in(c.expected)) << c.what;
        EXPECT_LE(c.expected.size(), 255u) << c.what;
    }
    // An extension too long to keep whole is cut with the rest.
    EXPECT_EQ(fitName("a." + std::string(300, 'e')), "a." + std::string(253, 'e'));
}

TEST_F(FinalName, OverwriteThatCannotDeleteIsNumbered) {
    fs::create_directories(in("report.doc"));  // a folder, not a file
    SaveSettings settings;
    // Overwriting applies to files only. A folder that holds the name stays where it is, and the
    // new file gets a number as if overwrite were off.
    EXPECT_EQ(chosen(settings, "report.doc", true, ""), in("report.1.doc"));
    EXPECT_TRUE(fs::is_directory(in("report.doc")));
}

TEST_F(FinalName, FifoCountsAsTakenWithoutBlocking) {
    fs::create_directories(folder);
    // Opening a FIFO for reading normally blocks until a writer appears. If the check for a taken
    // name opened it that way, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(in("report.doc").c_str(), 0600), 0);
    EXPECT_EQ(chosen(SaveSettings{}, "report.doc", false, ""), in("report.1.doc"));
}

// A name held by something this process cannot open for reading counts as
// free; the move onto it then fails and what held the name stays. For root
// (which reads any file regardless of its mode) these are a Unix socket and
// a dangling symbolic link: neither can be opened, by anyone.
class UnreadableName : public FinalName {
protected:
    void holdWithSocket(const std::string& path) {
        // Kept in the member and not in a local, so that the destructor closes it even when an
        // assertion below ends the test early.
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
    }
    ~UnreadableName() override {
        if (sock >= 0)
            ::close(sock);
    }

    // Receives a file whose final name is held; expects the name to be
    // chosen, the move to fail and the holder to be unchanged.
    void expectMoveFails(fs::file_type holderType) {
        const std::string target = in("report.doc");
        // Makes sure the name really cannot be opened. Otherwise the test would say nothing about
        // the case it is meant for.
        ASSERT_FALSE(readable("report.doc"));
        EXPECT_EQ(chosen(SaveSettings{}, "report.doc", false, ""), target);
        put("report.doc.tmp", "new data");
        // Cleared first, so that the EEXIST below can only come from this move and not from an
        // earlier call.
        errno = 0;
        EXPECT_FALSE(moveWithoutReplacing(AT_FDCWD, in("report.doc.tmp"), AT_FDCWD, target));
        EXPECT_EQ(errno, EEXIST);
        // symlink_status looks at the name itself without following a link, so it reports what
        // really holds the name.
        EXPECT_EQ(fs::symlink_status(target).type(), holderType);
        EXPECT_EQ(test::readFile(in("report.doc.tmp")), "new data");
    }

    int sock = -1;
};

TEST_F(UnreadableName, HeldByASocket) {
    fs::create_directories(folder);
    // Opening a socket's name fails for any user, root included, so this case needs no special
    // permissions.
    holdWithSocket(in("report.doc"));
    expectMoveFails(fs::file_type::socket);
}

// Nothing of the user's is destroyed: a file the trash cannot take stays,
// and the new one is numbered around it as any other.
TEST_F(FinalName, OverwriteWithoutATrashNumbersTheNewFile) {
    fs::create_directories(folder);
    put("report.doc", "mine");
    put("report.1.doc", "mine too");
    fs::create_directories(dir.path() / "data");
    // A regular file named Trash prevents the trash folder from being created, so the old file
    // cannot be moved there. It must not be deleted instead.
    std::ofstream(dir.path() / "data" / "Trash") << "a file where the trash would be";
    const OwnedFd fd = openFolder(folder);
    // Starts as true so that the false expected below proves that finalName writes the flag.
    bool replaced = true;
    const CheckedPath p = finalName(SaveSettings{}, fd.get(), folder, "report.doc", true, "", &replaced);
    EXPECT_EQ(p.path, in("report.2.doc"));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(test::readFile(in("report.doc")), "mine");

    // With the obstacle gone the same call can use the trash and gives the plain name. The earlier
    // result report.2.doc left no trace, because a name is only chosen there and no file is
    // created.
    fs::remove(dir.path() / "data" / "Trash");
    const CheckedPath q = finalName(SaveSettings{}, fd.get(), folder, "report.doc", true, "", &replaced);
    EXPECT_EQ(q.path, in("report.doc"));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(test::readFile(trashed("report.doc")), "mine");
}

// A link is never followed, replaced or numbered around: whatever it points
// at, the name is refused and the link and its target stay as they were.
TEST_F(FinalName, LinkOnTheWayIsRefusedAndLeftAlone) {
    const struct {
        const char* what;
        std::vector<std::string> existing;
        const char* link;  // the name the link holds
        bool overwrite;
        int recvFileRename;
    } cases[] = {
        {"at the name", {}, "report.doc", false, 0},
        {"at the name, overwriting", {}, "report.doc", true, 0},
        {"at the first number", {"report.doc"}, "report.1.doc", false, 0},
        {"at the sender's name", {}, "report-(PC).doc", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& e : c.existing)
            put(e);
        // The target lies outside the receiving folder, so writing through the link would change a
        // file elsewhere.
        const std::string target = dir.str() + "/target.txt";
        std::ofstream(target) << "theirs";
        // The time is compared as well as the content, because a rewrite with the same bytes would
        // show only in the time.
        const auto mtime = fs::last_write_time(target);
        fs::create_symlink(target, in(c.link));
        SaveSettings settings{"/recv/", "/data/", 0, 0, c.recvFileRename};
        // The refusal names the link and not its target. It must come with overwrite on, too, and
        // also when the link is met only at a later candidate such as report.1.doc.
        EXPECT_EQ(chosen(settings, "report.doc", c.overwrite, "PC"),
                  std::string(kLinkRefusal) + in(c.link));
        EXPECT_TRUE(fs::is_symlink(in(c.link)));
        EXPECT_EQ(test::readFile(target), "theirs");
        EXPECT_EQ(fs::last_write_time(target), mtime);
    }
    // A dangling one too.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Opening a dangling link fails just like opening a missing file, so the check must look at
    // the link itself or it would take the name for free. Nothing may be created at the link's
    // target either.
    fs::create_symlink(dir.path() / "nowhere", in("report.doc"));
    EXPECT_EQ(chosen(SaveSettings{}, "report.doc", false, ""), std::string(kLinkRefusal) + in("report.doc"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(UnreadableName, HeldByAFileWithoutReadPermission) {
    // Root can open the file whatever its mode, so the name would count as taken and the
    // expectations below would not hold.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files whatever their mode; the socket and link cases cover this";
    fs::create_directories(folder);
    put("report.doc", "theirs");
    // Without read permission the name cannot be opened and counts as free. The move still has to
    // fail, since it depends on the name existing and not on the file's mode.
    fs::permissions(in("report.doc"), fs::perms::none);
    expectMoveFails(fs::file_type::regular);
    // Read permission is given back only to compare the content, which must be what was there
    // before.
    fs::permissions(in("report.doc"), fs::perms::owner_read);
    EXPECT_EQ(test::readFile(in("report.doc")), "theirs");
}

TEST(MoveWithoutReplacing, MovesOntoAFreeNameOnly) {
    test::TempDir dir;
    const std::string from = dir.write("in.part", "data").string();
    const std::string taken = dir.write("taken", "keep").string();
    errno = 0;
    // AT_FDCWD makes both paths resolve as in an ordinary call without a folder descriptor. A
    // taken name must fail with EEXIST, where a plain rename would silently replace the file.
    EXPECT_FALSE(moveWithoutReplacing(AT_FDCWD, from, AT_FDCWD, taken));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(test::readFile(taken), "keep");
    EXPECT_EQ(test::readFile(from), "data");

    const std::string to = dir.str() + "/final";
    EXPECT_TRUE(moveWithoutReplacing(AT_FDCWD, from, AT_FDCWD, to));
    EXPECT_EQ(test::readFile(to), "data");
    EXPECT_FALSE(fs::exists(from));
    // A missing source gives a different error, so a caller can tell it from a name that is taken.
    EXPECT_FALSE(moveWithoutReplacing(AT_FDCWD, dir.str() + "/gone", AT_FDCWD, dir.str() + "/x"));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace velumo
