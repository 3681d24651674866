// Files put in the trash as the freedesktop.org trash specification has it:
// under files/ with their name, a .trashinfo under info/ that any file
// manager reads to show and restore them.
#include "platform/trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/beneath.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

// XDG_DATA_HOME for one test.
class DataHome {
public:
    explicit DataHome(const fs::path& to) {
        const char* was = std::getenv("XDG_DATA_HOME");
        had_ = was != nullptr;
        if (had_)
            was_ = was;
        ::setenv("XDG_DATA_HOME", to.c_str(), 1);
    }
    ~DataHome() {
        if (had_)
            ::setenv("XDG_DATA_HOME", was_.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

private:
    bool had_ = false;
    std::string was_;
};

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The Path and DeletionDate of a .trashinfo, or empty when it is not one.
std::pair<std::string, std::string> infoOf(const fs::path& info) {
    static const std::regex form("\\[Trash Info\\]\nPath=([^\n]+)\nDeletionDate=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)\n");
    std::smatch m;
    const std::string text = readFile(info);
    if (!std::regex_match(text, m, form))
        return {};
    return {m[1], m[2]};
}

TEST(Trash, TheHomeTrashTakesAFileWithItsInfoAndKeepsEarlierOnesOfTheSameName) {
    TempDir dir;
    const DataHome data(dir.path() / "data");
    fs::create_directories(dir.path() / "save");
    const std::string name = "报告 1.txt";
    const OwnedFd folder = openFolder((dir.path() / "save").string());
    ASSERT_TRUE(folder.valid());

    for (const char* content : {"first", "second"}) {
        write(dir.path() / "save" / name, content);
        ASSERT_TRUE(moveToTrash(folder.get(), name, (dir.path() / "save" / name).string())) << std::strerror(errno);
        EXPECT_FALSE(fs::exists(dir.path() / "save" / name));
    }
    const fs::path trash = dir.path() / "data" / "Trash";
    EXPECT_EQ(homeTrashFolder(), trash.string());
    // The second one gets a name of its own; neither info names the other.
    EXPECT_EQ(readFile(trash / "files" / name), "first");
    EXPECT_EQ(readFile(trash / "files" / (name + ".2")), "second");
    for (const std::string kept : {name, name + ".2"}) {
        SCOPED_TRACE(kept);
        const auto [path, date] = infoOf(trash / "info" / (kept + ".trashinfo"));
        // Absolute, every byte but the unreserved ones escaped.
        EXPECT_EQ(path, (dir.path() / "save").string() + "/%E6%8A%A5%E5%91%8A%201.txt");
        EXPECT_FALSE(date.empty());
    }
}

TEST(Trash, WhatNoTrashCanTakeStaysWhereItWas) {
    TempDir dir;
    const DataHome data(dir.path() / "data");
    fs::create_directories(dir.path() / "data");
    write(dir.path() / "data" / "Trash", "a file where the trash would be");
    fs::create_directories(dir.path() / "save");
    write(dir.path() / "save" / "a.txt", "mine");
    const OwnedFd folder = openFolder((dir.path() / "save").string());
    EXPECT_FALSE(moveToTrash(folder.get(), "a.txt", (dir.path() / "save" / "a.txt").string()));
    EXPECT_EQ(readFile(dir.path() / "save" / "a.txt"), "mine");
    // Nor is anything but a file taken.
    fs::create_directories(dir.path() / "save" / "sub");
    EXPECT_FALSE(moveToTrash(folder.get(), "sub", (dir.path() / "save" / "sub").string()));
    EXPECT_TRUE(fs::is_directory(dir.path() / "save" / "sub"));
}

// A file on another file system than the home trash goes to the trash at
// the top of its own: an administrator's .Trash/UID when there is one (a
// real folder with the sticky bit), else .Trash-UID; its Path is relative to
// that top.
TEST(Trash, AFileOfAnotherFileSystemGoesToTheTrashAtItsTop) {
    TempDir dir;
    const DataHome data(dir.path() / "data");
    const fs::path top = dir.path() / "disk";
    fs::create_directories(top);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no file system of our own: " << std::strerror(errno);
    const std::string uid = std::to_string(::getuid());
    struct Case {
        const char* what;
        bool shared;  // the administrator made .Trash
        fs::path trash;
    } cases[] = {
        {"a trash of our own", false, top / (".Trash-" + uid)},
        {"the administrator's", true, top / ".Trash" / uid},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(top / ".Trash");
        fs::remove_all(top / (".Trash-" + uid));
        if (k.shared) {
            fs::create_directory(top / ".Trash");
            ::chmod((top / ".Trash").c_str(), 01777);
        }
        fs::create_directories(top / "save" / "photos");
        write(top / "save" / "photos" / "a.jpg", k.what);
        const OwnedFd folder = openFolder((top / "save" / "photos").string());
        ASSERT_TRUE(moveToTrash(folder.get(), "a.jpg", (top / "save" / "photos" / "a.jpg").string()))
            << std::strerror(errno);
        EXPECT_EQ(readFile(k.trash / "files" / "a.jpg"), k.what);
        EXPECT_EQ(infoOf(k.trash / "info" / "a.jpg.trashinfo").first, "save/photos/a.jpg");
        EXPECT_FALSE(fs::exists(dir.path() / "data" / "Trash" / "files" / "a.jpg"));
    }
    ::umount2(top.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace velumo
