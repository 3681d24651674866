// What both front ends ask the core before and after a send: whether a
// path can go, the names a Windows peer cannot create, and which path of a
// transfer is shown and opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/send_checks.h"
#include "server/transfer_paths.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

// Table-driven checks of the small decisions a front end takes around a send. checkSendable runs
// against real files made in a temporary folder, and windowsNameWarningLines takes a mix of paths
// that exist there and one that does not. The path helpers get plain strings and hand-built
// TransferView values, so nothing has to exist on disk for them.
TEST(SendChecksTest, OnlyExistingReadableFilesAndFoldersCanGo) {
    test::TempDir dir;
    dir.write("a.txt", std::string(3000, 'x'));
    dir.write("locked.txt", "x");
    dir.write("shut/in.txt", "x");
    ::chmod((dir.path() / "locked.txt").c_str(), 0);
    ::chmod((dir.path() / "shut").c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads anything
    struct Case {
        std::string path;
        bool sendable, folder;
        std::uint64_t size;
        int error;
        // A path that exists but is neither file nor folder says so in notKind, and its
        // systemError stays 0.
        bool notKind;
    };
    // Two rows depend on who runs the test: for root, locked.txt can go with its size of 1, for
    // others it is refused with EACCES and size 0.
    const Case cases[] = {
        {dir.str() + "/a.txt", true, false, 3000, 0, false},
        {dir.str(), true, true, 0, 0, false},
        {dir.str() + "/missing", false, false, 0, ENOENT, false},
        {dir.str() + "/locked.txt", root, false, root ? 1u : 0u, root ? 0 : EACCES, false},
        {dir.str() + "/shut", root, root, 0, root ? 0 : EACCES, false},
        {"/dev/null", false, false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const SendablePath got = checkSendable(c.path);
        EXPECT_EQ(got.sendable, c.sendable);
        EXPECT_EQ(got.folder, c.folder);
        EXPECT_EQ(got.size, c.size);
        EXPECT_EQ(got.reason.systemError, c.error);
        // Every refusal needs a known reason, also the one of /dev/null, which has no errno behind
        // it.
        EXPECT_EQ(got.reason.known(), !c.sendable);
        EXPECT_EQ(!got.notKind.empty(), c.notKind);
    }
    ::chmod((dir.path() / "shut").c_str(), 0700);
}

// The colon is found in a path that was never written, the final dot by looking below the folder
// 相册. The file inside 旧的. gets no line of its own.
TEST(SendChecksTest, WindowsNamesAreOneLineEachWithTheirReason) {
    test::TempDir dir;
    dir.write("相册/旧的./a.txt", "x");
    dir.write("plain.txt", "x");
    const std::vector<std::string> lines =
        windowsNameWarningLines({dir.str() + "/plain.txt", dir.str() + "/报告:草稿.txt", dir.str() + "/相册"});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         dir.str() + "/报告:草稿.txt: the character ':', which Windows does not allow in names",
                         dir.str() + "/相册/旧的.: ends with a dot, which Windows drops"}));
}

TEST(TransferPathsTest, NamesAndFilesInFolders) {
    struct Name {
        const char* path;
        const char* shown;
    } names[] = {
        {"/save/a.txt", "a.txt"},
        {"/save/dir/", "dir"},
        {"C:\\docs\\b.doc", "b.doc"},
        {"\\only-leading", ""},
        {"plain", ""},
        {"/", ""},
    };
    for (const Name& n : names)
        EXPECT_EQ(shownNameOf(n.path), n.shown) << n.path;

    // Inside the folder the path relative to it is shown, otherwise only the last name. A common
    // beginning is not enough: /a/photosx begins with /a/photos too.
    struct Inside {
        const char* folder;
        const char* file;
        const char* shown;
    } inside[] = {
        {"/a/photos", "/a/photos/2024/x.jpg", "2024/x.jpg"},
        {"/a/photos", "/a/photos/", ""},  // still the folder itself
        {"/a/photos", "/a/photos//y.jpg", "y.jpg"},
        {"/a/photos", "/a/photosx/z.jpg", "z.jpg"},  // a neighbour, not inside
        {"", "/b/c.txt", "c.txt"},
    };
    for (const Inside& c : inside)
        EXPECT_EQ(fileInFolder(c.folder, c.file), c.shown) << c.folder << " " << c.file;
    EXPECT_EQ(withoutTrailingSlashes("/a//"), "/a");
    // The root keeps its slash, or nothing would be left of the path.
    EXPECT_EQ(withoutTrailingSlashes("/"), "/");
}

// Every front end shows and opens the same path of a transfer.
TEST(TransferPathsTest, TheItemOfATransferOnThisMachine) {
    TransferView sent;
    sent.direction = TransferDirection::kSending;
    sent.displayPath = "/home/u/a.txt";
    TransferView stored;
    stored.direction = TransferDirection::kReceiving;
    stored.displayPath = "/save/a.txt";
    stored.storedAsPath = "/save/a(1).txt";
    // Each copy adds one path to the one before, which shows the precedence: finishedAsPath over
    // storedAsPath over displayPath.
    TransferView final = stored;
    final.finishedAsPath = "/save/a(2).txt";
    // Still carries storedAsPath, which folderPath has to beat.
    TransferView folder = stored;
    folder.folder = true;
    folder.folderPath = "/save/photos";
    EXPECT_EQ(itemPathOf(sent), "/home/u/a.txt");
    EXPECT_EQ(itemPathOf(stored), "/save/a(1).txt");
    EXPECT_EQ(itemPathOf(final), "/save/a(2).txt");
    EXPECT_EQ(itemPathOf(folder), "/save/photos");
}

}  // namespace
}  // namespace velumo
