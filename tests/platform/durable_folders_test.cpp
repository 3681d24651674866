// Names that must survive a power cut, on a file system that keeps only what
// was synced (support/power_cut.h): a folder is synced once per group of
// files finishing in it, and a folder level made for a file is synced into
// the level above it.
#include "platform/durable_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/group_flusher.h"
#include "support/power_cut.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;

class DurableNames : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(mount);
        disk = std::make_unique<test::PowerCutFileSystem>(mount.string());
        if (!disk->ok())
            GTEST_SKIP() << disk->why();
        forgetDurableFolders();
    }
    // Changes of kind `op` since the last revert.
    std::size_t count(const std::string& op) {
        const auto log = disk->log();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(" " + op + " ") != std::string::npos;
        }));
    }
    static int openFolder(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

    test::TempDir dir;
    fs::path mount = dir.path() / "disk";
    std::unique_ptr<test::PowerCutFileSystem> disk;
};

TEST_F(DurableNames, AGroupSyncsEachFolderOnceWhateverDescriptorsItHolds) {
    fs::create_directories(mount / "a");
    fs::create_directories(mount / "b");
    std::ofstream(mount / "a" / "f") << "data";
    disk->revert();  // only what follows is counted (and nothing was synced: gone)
    fs::create_directories(mount / "a");
    fs::create_directories(mount / "b");
    std::ofstream(mount / "a" / "f") << "data";

    std::vector<int> fds;
    std::vector<FlushKind> kinds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(openFolder(mount / "a"));
        kinds.push_back(FlushKind::kFolder);
    }
    fds.push_back(openFolder(mount / "b"));
    kinds.push_back(FlushKind::kFolder);
    fds.push_back(::open((mount / "a" / "f").c_str(), O_RDONLY | O_CLOEXEC));
    kinds.push_back(FlushKind::kWhole);
    std::vector<int> errors(fds.size(), -1);
    GroupFlusher::flushOnDisk(fds, kinds, errors);
    EXPECT_EQ(errors, std::vector<int>(fds.size(), 0));
    EXPECT_EQ(count("fsyncdir"), 2u);
    EXPECT_EQ(count("fsync"), 1u);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(DurableNames, AFileInNewFoldersSurvivesTheCutOnlyWhenItsNamesWereMadeDurable) {
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "made durable" : "not made durable");
        fs::create_directories(mount / "save" / "photos" / "2026");
        {
            std::ofstream out(mount / "save" / "photos" / "2026" / "a.jpg.part");
            out << "jpeg";
        }
        const int file = ::open((mount / "save" / "photos" / "2026" / "a.jpg.part").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(GroupFlusher::forReceivedFiles().flush(file, FlushKind::kWhole));
        ::close(file);
        fs::rename(mount / "save" / "photos" / "2026" / "a.jpg.part", mount / "save" / "photos" / "2026" / "a.jpg");
        if (durable)
            ASSERT_TRUE(makeNamesDurable((mount / "save").string(), "photos/2026"));
        disk->revert();
        EXPECT_EQ(fs::exists(mount / "save" / "photos" / "2026" / "a.jpg"), durable);
        if (durable)
            EXPECT_EQ(test::readFile(mount / "save" / "photos" / "2026" / "a.jpg"), "jpeg");
    }
    // Levels already made durable are not synced again: only the folder of
    // the file.
    std::ofstream(mount / "save" / "photos" / "2026" / "b.jpg") << "jpeg";
    ASSERT_TRUE(makeNamesDurable((mount / "save").string(), "photos/2026"));
    EXPECT_EQ(count("fsyncdir"), 1u);
}


// ext4 hands a removed folder's inode number to the next one made: the new
// folder is not the one whose entry was synced, and its own entry must be.
TEST_F(DurableNames, AFolderMadeWithARemovedFoldersNumberGetsItsOwnEntrySynced) {
    const auto inodeOf = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    struct Case {
        const char* made;     // in place of the removed save/photos/2026
        const char* sibling;  // made before it, so that the removal is synced
    };
    const Case cases[] = {
        {"photos/2027", nullptr},
        {"albums/2026", nullptr},
        {"photos/2026", "photos/2025"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const char* made = cases[i].made;
        SCOPED_TRACE(made);
        const fs::path save = mount / ("save" + std::to_string(i));
        fs::create_directories(save / "photos" / "2026");
        fs::create_directories(save / "albums");
        std::ofstream(save / "photos" / "2026" / "a.jpg") << "jpeg";
        ASSERT_TRUE(makeNamesDurable(save.string(), "photos/2026"));
        ASSERT_TRUE(makeNamesDurable(save.string(), "albums"));
        const ino_t removed = inodeOf(save / "photos" / "2026");
        fs::remove_all(save / "photos" / "2026");
        if (cases[i].sibling) {
            fs::create_directory(save / cases[i].sibling);
            ASSERT_TRUE(makeNamesDurable(save.string(), cases[i].sibling));
        }
        disk->reuseNextInode();
        fs::create_directory(save / made);
        ASSERT_EQ(inodeOf(save / made), removed);
        std::ofstream(save / made / "b.jpg") << "jpeg";
        const int file = ::open((save / made / "b.jpg").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(GroupFlusher::forReceivedFiles().flush(file, FlushKind::kWhole));
        ::close(file);
        ASSERT_TRUE(makeNamesDurable(save.string(), made));
        disk->revert();
        EXPECT_TRUE(fs::exists(save / made / "b.jpg"));
    }
}

}  // namespace
}  // namespace velumo
