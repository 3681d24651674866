// Our sender against our receiver through a relay that cuts the data
// connection once the sender has written its last byte: the sender must not
// call that a success, and the next offer finishes the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cutting_relay.h"
#include "transfer/outgoing_send.h"
#include "receive_fixture.h"

namespace velumo {
namespace {

using test::CuttingRelay;
using test::eventually;
namespace fs = std::filesystem;
using test::readFile;

class Delivery : public test::ReceiveFixture {
protected:
    std::unique_ptr<OutgoingSend> sendTo(const std::string& path, std::uint16_t port) {
        auto c = makeOutgoing(path, "127.0.0.1", "peer", port, 2);
        c->start();
        EXPECT_TRUE(c->waitEnded(30000));
        return c;
    }
};

TEST_F(Delivery, CutAfterTheLastWriteFailsAndTheNextOfferResumesToAWholeFile) {
    constexpr std::size_t kSize = 6 << 20;
    constexpr std::uint64_t kCut = (5 << 20) / 2;
    const std::string bytes = test::randomBytes(kSize, 17);
    const std::string source = root.write("out/big.bin", bytes).string();

    {
        CuttingRelay relay(port(), kCut);
        auto first = sendTo(source, relay.port());
        const TransferRecord& t = first->task();
        ASSERT_TRUE(relay.cut());
        // Every byte of the file had left the sender before the cut.
        EXPECT_GT(relay.takenFromSender(), kSize);
        EXPECT_EQ(t.finished.load(), 1);
        EXPECT_EQ(t.errorLevel.load(), ErrorLevel::kFailed);
        EXPECT_EQ(t.message.get(), "对方取消接收");
    }
    auto partialKept = [&] {
        for (const std::string& name : test::treeOf(save()))
            if (name.starts_with("big.bin."))
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(partialKept));
    EXPECT_FALSE(fs::exists(save() + "big.bin")) << "the receiver finished a file it never had whole";

    auto second = sendTo(source, port());
    const TransferRecord& t = second->task();
    EXPECT_EQ(t.errorLevel.load(), ErrorLevel::kNone) << t.message.get();
    EXPECT_GT(t.startOffset.load(), 0u) << "the second offer did not resume";
    EXPECT_LT(t.startOffset.load(), kCut);
    ASSERT_TRUE(eventually([&] { return fs::exists(save() + "big.bin"); }));
    EXPECT_TRUE(readFile(save() + "big.bin") == bytes);
}

}  // namespace
}  // namespace velumo
