// The partial file of a receiving connection: finding one to resume from,
// the block step that fills it in batches with its trailer, and the step
// that turns it into the final file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "transfer/receiving_socket.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// The fixed seed gives the same bytes on each run, so a failed comparison can be repeated. Each
// byte is the low eight bits of one generator value.
std::string randomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// The 32-byte encoded record as a string, so that a test can append it to file content and build a
// partial file by hand.
std::string trailerOf(const RangeRecord& r) {
    const auto image = r.encode();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// The stored count in the trailer of a partial file of `size` bytes, or
// none when the file is not size + 32 long.
std::optional<std::uint64_t> storedCount(const fs::path& partial, std::uint64_t size) {
    std::error_code ec;
    // On an error file_size returns the largest uintmax_t and sets ec, so a file that is missing
    // gives none instead of a count. For size 100 only a file of 132 bytes is read further.
    if (fs::file_size(partial, ec) != size + RangeRecord::kSize || ec)
        return std::nullopt;
    std::ifstream in(partial, std::ios::binary);
    // The trailer begins right behind the data, at offset `size`.
    in.seekg(static_cast<std::streamoff>(size));
    Image<RangeRecord::kSize> image{};
    in.read(reinterpret_cast<char*>(image.data()), image.size());
    return RangeRecord::decode(image).stored;
}

// Polls every 2 ms. The condition is tested before the clock, so it runs at least once, and false
// is returned only after it has failed again.
bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A partial file of this size is 132 bytes long: 100 of data and 32 of trailer.
constexpr std::uint64_t kPartialSize = 100;

class FindPartial : public ::testing::Test {
protected:
    TempDir dir;
    ReceivingSocket recv;

    void SetUp() override {
        recv.setTarget(dir.str() + "/", "a.bin", "sfx", test::describe("C:\\s\\a.bin", kPartialSize));
    }
    void writePartial(const std::string& name, std::uint64_t dataBytes, const RangeRecord& trailer) {
        dir.write(name, std::string(dataBytes, 'x') + trailerOf(trailer));
    }
    RangeRecord stored(std::uint64_t n) { return {0, kPartialSize, n, 1, 1}; }
};

TEST_F(FindPartial, UsableOnlyWithExactSizeAndMatchingTrailer) {
    struct Case {
        const char* what;
        std::uint64_t dataBytes;
        RangeRecord trailer;
        bool found;
        int count;
    };
    const Case cases[] = {
        {"size + 32, trailer length is the size", kPartialSize, stored(60), true, 1},
        {"size + 32, trailer of another length", kPartialSize, {0, kPartialSize + 1, 60, 1, 1}, false, 1},
        {"one byte short", kPartialSize - 1, stored(60), false, 0},
        {"one byte long", kPartialSize + 1, stored(60), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        writePartial("a.bin.sfx", c.dataBytes, c.trailer);
        ResumeReply reply;
        RangeRecord range{9, 9, 9, 9, 9};
        EXPECT_EQ(recv.findPartial(reply, range), c.found);
        EXPECT_EQ(reply.count, c.count);
        if (c.found) {
            EXPECT_EQ(range, c.trailer);
        } else if (c.count == 1) {
            EXPECT_EQ(range, RangeRecord{});  // cleared
        }
    }
}

TEST_F(FindPartial, NoneInAnEmptyOrMissingFolder) {
    ResumeReply reply;
    RangeRecord range;
    EXPECT_FALSE(recv.findPartial(reply, range));
    EXPECT_EQ(reply.count, 0);
    recv.setTarget(dir.str() + "/missing/", "a.bin", "sfx", test::describe("C:\\s\\a.bin", 1));
    EXPECT_FALSE(recv.findPartial(reply, range));
}

TEST_F(FindPartial, OnlyTheOwnTemporaryNameCounts) {
    // Other names with the same suffix (a renamed copy, say) are not taken,
    // even when they come first in the folder and are usable.
    writePartial("0.bin.sfx", kPartialSize, stored(70));
    writePartial("b.bin.sfx", kPartialSize, stored(40));
    ResumeReply reply;
    RangeRecord range;
    EXPECT_FALSE(recv.findPartial(reply, range));
    EXPECT_EQ(reply.count, 0);

    writePartial("a.bin.sfx", kPartialSize, stored(20));
    EXPECT_TRUE(recv.findPartial(reply, range));
    EXPECT_EQ(range.stored, 20u);
    // A folder that holds the temporary name is not a partial file.
    fs::remove(dir.path() / "a.bin.sfx");
    fs::create_directories(dir.path() / "a.bin.sfx");
    reply = ResumeReply{};
    EXPECT_FALSE(recv.findPartial(reply, range));
    EXPECT_EQ(reply.count, 0);
}

// A receiving socket connected to a sending test client over loopback.
class BlockStep : public ::testing::Test {
protected:
    TempDir dir;
    TcpSocket listener;
    ReceivingSocket recv;
    test::ProtocolClient sender;
    TransferRecord control;  // the parent whose run flag the step watches
    TransferRecord data;
    StopSignal stop;  // never stopped here

    void SetUp() override {
        ASSERT_TRUE(listener.create() && listener.bind(0) && listener.listen(1));
        ASSERT_TRUE(sender.connect(listener.localPort()));
        ASSERT_TRUE(listener.accept(recv));
        control.runFlag.store(1);
        data.parentTask.store(&control);
    }
    std::string folder() const { return dir.str() + "/"; }
    void target(const std::string& content, const std::string& name = "big.bin") {
        recv.setTarget(folder(), name, "sfx", test::describe("C:\\s\\" + name, content.size()));
    }
    std::future<bool> receive() {
        return std::async(std::launch::async, [this] {
            return recv.receiveBlocks(data.blockHeader, data.connectionProgress, control.runFlag, stop);
        });
    }
    bool sendHeader(const std::string& content, RangeRecord range) {
        BlockHeader h;
        h.file = test::describe("C:\\s\\big.bin", content.size());
        h.range = range;
        return sender.sendRecord(h);
    }
    SaveSettings settings() const {
        SaveSettings s;
        s.saveFolder = folder();
        return s;
    }
};

TEST_F(BlockStep, ThreeMiBAreWrittenInBatchesWithTheirTrailerThenTrimmed) {
    const std::string content = randomBytes(3 * 1024 * 1024);
    target(content);
    auto result = receive();
    ASSERT_TRUE(sendHeader(content, RangeRecord::fresh(content.size())));
    const auto reply = sender.readRecord<BlockReply>();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->isReady());

    // A batch is written once more than 1048575 bytes are buffered: after
    // the 26th chunk of 40960, then after the 52nd; the rest with the last
    // chunk. The trailer counts them only once they are flushed, which for a
    // range below 16 MiB is never before its end; a range that arrived whole
    // is flushed once, by the finishing step, which trims the trailer.
    const fs::path partial = recv.tempPath();
    const std::uint64_t batch = 26 * kChunkSize;
    std::uint64_t sent = 0;
    for (const std::uint64_t expected : {batch, 2 * batch}) {
        ASSERT_TRUE(sender.sendData(std::string_view(content).substr(sent, expected - sent)));
        sent = expected;
        EXPECT_TRUE(waitFor([&] { return data.blockHeader.get().range.stored == expected; }))
            << "stored " << data.blockHeader.get().range.stored;
        // Nothing more is counted until the next batch is complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(data.blockHeader.get().range.stored, expected);
        EXPECT_EQ(storedCount(partial, content.size()), 0u) << "counted before the flush";
        EXPECT_EQ(test::readFile(partial.string()).substr(0, expected), content.substr(0, expected));
        EXPECT_EQ(data.connectionProgress.bytes.load(), expected);
    }
    ASSERT_TRUE(sender.sendData(std::string_view(content).substr(sent)));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get()) << recv.message();
    EXPECT_EQ(storedCount(partial, content.size()), 0u) << "counted before the flush";
    EXPECT_EQ(test::readFile(partial.string()).substr(0, content.size()), content);
    EXPECT_EQ(data.blockHeader.get().range.stored, content.size());

    ASSERT_TRUE(recv.finish(data, settings(), "", stop));
    const std::string final = folder() + "big.bin";
    EXPECT_EQ(control.storedAsPath.get(), final);  // the parent's
    EXPECT_TRUE(data.storedAsPath.empty());
    EXPECT_EQ(data.rangeRecord.get().stored, content.size());
    EXPECT_EQ(test::readFile(final), content);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(BlockStep, DataSentFromAFileAtOddOffsetsArrivesWholeWithoutStalling) {
    // Bytes sent straight from a file at offsets off the page boundaries take
    // more pipe slots than their size says; the loop must empty the pipe
    // rather than wait on it.
    const std::string content = randomBytes(6 * 1024 * 1024 + 777, 7);
    target(content);
    dir.write("source", std::string(777, 'p') + content);
    const int source = ::open((dir.str() + "/source").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    auto result = receive();
    ASSERT_TRUE(sendHeader(content, RangeRecord::fresh(content.size())));
    ASSERT_TRUE(sender.readRecord<BlockReply>());
    const auto start = std::chrono::steady_clock::now();
    off_t at = 777;
    const off_t end = at + static_cast<off_t>(content.size());
    while (at < end) {
        const ssize_t n = ::sendfile(sender.socket().handle(), source, &at,
                                     std::min<off_t>(kChunkSize - 1, end - at));
        ASSERT_GT(n, 0) << std::strerror(errno);
    }
    ::close(source);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(result.get()) << recv.message();
    // A wait on a full pipe ends only by the 1 s receive time-out, each time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_TRUE(recv.finish(data, settings(), "", stop));
    EXPECT_EQ(test::readFile(folder() + "big.bin"), content);
}

TEST_F(BlockStep, ResumedRangeWritesOnlyTheRestAtItsOffset) {
    const std::string content = randomBytes(200000, 3);
    target(content);
    // A partial file holding the first 81920 bytes.
    const RangeRecord before{0, content.size(), 81920, 1, 1};
    std::string partial = content.substr(0, 81920) + std::string(content.size() - 81920, '\0');
    dir.write("big.bin.sfx", partial + trailerOf(before));

    auto result = receive();
    ASSERT_TRUE(sendHeader(content, before));
    ASSERT_TRUE(sender.readRecord<BlockReply>());
    ASSERT_TRUE(sender.sendData(std::string_view(content).substr(81920)));
    ASSERT_TRUE(result.get()) << recv.message();
    EXPECT_EQ(data.connectionProgress.bytes.load(), content.size() - 81920);
    EXPECT_EQ(data.connectionProgress.startOffset.load(), 81920u);
    ASSERT_TRUE(recv.finish(data, settings(), "", stop));
    EXPECT_EQ(test::readFile(folder() + "big.bin"), content);
}

TEST_F(BlockStep, PeerThatLeavesKeepsTheLastBatchForResuming) {
    const std::string content = randomBytes(3 * 1024 * 1024, 5);
    target(content);
    auto result = receive();
    ASSERT_TRUE(sendHeader(content, RangeRecord::fresh(content.size())));
    ASSERT_TRUE(sender.readRecord<BlockReply>());
    ASSERT_TRUE(sender.sendData(std::string_view(content).substr(0, 1500000)));
    ASSERT_TRUE(waitFor([&] { return data.connectionProgress.bytes.load() == 36u * kChunkSize; }));
    sender.close();
    EXPECT_FALSE(result.get());
    EXPECT_EQ(recv.message(), "接收超时可能对方网络问题");
    EXPECT_EQ(recv.lastError(), 0);  // an orderly end, not a socket failure
    EXPECT_EQ(storedCount(recv.tempPath(), content.size()), 26u * kChunkSize);

    // What the lookup now offers for resuming.
    ResumeReply reply;
    RangeRecord range;
    ASSERT_TRUE(recv.findPartial(reply, range));
    EXPECT_EQ(range, (RangeRecord{0, content.size(), 26u * kChunkSize, 1, 1}));
    // And it is not final.
    EXPECT_FALSE(recv.finish(data, settings(), "", stop));
    EXPECT_TRUE(control.storedAsPath.empty());
    EXPECT_TRUE(fs::exists(recv.tempPath()));
}

// The listener may have read the block header and the first bytes of the
// data ahead: they come before the socket's, on the copying path (a small
// range) and on the pipe (a large one) alike, even when they end inside a
// chunk.
class ReadAhead : public BlockStep, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ReadAhead, BytesReadAheadComeBeforeTheSocketsBytes) {
    const std::string content = randomBytes(GetParam(), 13);
    target(content);
    BlockHeader h;
    h.file = test::describe("C:\\s\\big.bin", content.size());
    h.range = RangeRecord::fresh(content.size());
    const auto image = h.encode();
    const std::size_t early = kChunkSize + 1000;
    const std::string ahead = std::string(image.begin(), image.end()) + content.substr(0, early);
    recv.setPending(ahead.data(), static_cast<int>(ahead.size()));
    auto result = receive();
    const auto reply = sender.readRecord<BlockReply>();
    ASSERT_TRUE(reply && reply->isReady());
    ASSERT_TRUE(sender.sendData(std::string_view(content).substr(early)));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(result.get()) << recv.message();
    ASSERT_TRUE(recv.finish(data, settings(), "", stop));
    EXPECT_TRUE(test::readFile(folder() + "big.bin") == content);
}

INSTANTIATE_TEST_SUITE_P(CopyAndPipe, ReadAhead, ::testing::Values(300000, 3 * 1024 * 1024 + 5));

TEST_F(BlockStep, ParentStoppedDuringTheDataEndsWithTaskCancelled) {
    const std::string content = randomBytes(400000, 9);
    target(content);
    auto result = receive();
    ASSERT_TRUE(sendHeader(content, RangeRecord::fresh(content.size())));
    ASSERT_TRUE(sender.readRecord<BlockReply>());
    ASSERT_TRUE(sender.sendData(std::string_view(content).substr(0, 100000)));
    ASSERT_TRUE(waitFor([&] { return data.connectionProgress.bytes.load() >= 81920; }));
    control.runFlag.store(0);
    sender.sendData(std::string_view(content).substr(100000, 100000));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(recv.message(), "任务取消!");
    EXPECT_FALSE(recv.receiving());
}

TEST_F(BlockStep, RefusesWithReply23) {
    struct Case {
        const char* what;
        std::string folder;  // target folder
        RangeRecord range;
        std::uint64_t headerSize;
        const char* message;
    };
    const std::uint64_t n = 1000;
    const Case cases[] = {
        {"partial file cannot be opened", "/missing/", RangeRecord::fresh(n), n,
         "文件读取错误,请确保没有其他程序打开文件"},
        {"stored beyond the length", "/", {0, n, n + 1, 1, 1}, n, "接收文件块信息失败"},
        {"range past the end of the file", "/", {10, n, 0, 1, 1}, n, "接收文件块信息失败"},
        {"range longer than the file", "/", {0, n + 1, 0, 1, 1}, n, "接收文件块信息失败"},
        {"header of another size than announced", "/", RangeRecord::fresh(n + 5), n + 5,
         "接收文件块信息失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sender.close();
        ASSERT_TRUE(sender.connect(listener.localPort()));
        ASSERT_TRUE(listener.accept(recv));
        recv.resetTransfer();
        recv.setTarget(dir.str() + c.folder, "r.bin", "sfx", test::describe("C:\\s\\r.bin", n));
        auto result = receive();
        BlockHeader h;
        h.file = test::describe("C:\\s\\r.bin", c.headerSize);
        h.range = c.range;
        ASSERT_TRUE(sender.sendRecord(h));
        const auto reply = sender.readRecord<BlockReply>();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, BlockReply::cannotStore());
        EXPECT_FALSE(result.get());
        EXPECT_EQ(recv.message(), c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "r.bin.sfx"));
    }
}

class FinishStep : public ::testing::Test {
protected:
    TempDir dir;
    ReceivingSocket recv;
    TransferRecord task;
    StopSignal stop;  // never stopped here

    std::string folder() const { return dir.str() + "/"; }
    SaveSettings settings() const {
        SaveSettings s;
        s.saveFolder = folder();
        return s;
    }
    void completePartial(const std::string& name, const std::string& content) {
        recv.setTarget(folder(), name, "sfx", test::describe("C:\\s\\" + name, content.size()));
        dir.write(name + ".sfx",
                  content + trailerOf({0, content.size(), content.size(), 1, 1}));
    }
};

TEST_F(FinishStep, TakenNameIsNumberedAndTheTaskGetsThePath) {
    dir.write("report.doc", "old");
    completePartial("report.doc", "new content");
    ASSERT_TRUE(recv.finish(task, settings(), "", stop));
    EXPECT_EQ(task.storedAsPath.get(), folder() + "report.1.doc");
    EXPECT_EQ(test::readFile(folder() + "report.1.doc"), "new content");
    EXPECT_EQ(test::readFile(folder() + "report.doc"), "old");
}

TEST_F(FinishStep, NameHeldByAnUnreadableEntryLeavesThePartialFile) {
    // Nothing can be opened at the name, so the numbering takes it; the
    // move must not replace what is there.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "held.bin");
    completePartial("held.bin", "payload");
    EXPECT_FALSE(recv.finish(task, settings(), "", stop));
    EXPECT_TRUE(task.storedAsPath.empty());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "held.bin"));
    EXPECT_TRUE(fs::exists(dir.path() / "held.bin.sfx"));
}

TEST_F(FinishStep, IncompletePartialFileIsNotFinished) {
    recv.setTarget(folder(), "part.bin", "sfx", test::describe("C:\\s\\part.bin", 10));
    dir.write("part.bin.sfx", std::string(10, 'x') + trailerOf({0, 10, 9, 1, 1}));
    EXPECT_FALSE(recv.finish(task, settings(), "", stop));
    EXPECT_FALSE(fs::exists(dir.path() / "part.bin"));
    EXPECT_EQ(task.rangeRecord.get().stored, 9u);
}

TEST_F(FinishStep, EmptyFileIsCreatedAndReported) {
    recv.setTarget(folder(), "empty.txt", "sfx", test::describe("C:\\s\\empty.txt", 0));
    dir.write("empty.txt.sfx", "");  // what a block step of an empty file leaves
    ASSERT_TRUE(recv.finish(task, settings(), "", stop));
    EXPECT_EQ(task.storedAsPath.get(), folder() + "empty.txt");
    EXPECT_EQ(fs::file_size(dir.path() / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "empty.txt.sfx"));
}

}  // namespace
}  // namespace velumo
