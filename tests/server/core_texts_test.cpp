// The core's texts as the front ends translate them: every marked text is
// in the list, and a text built of several is translated piece by piece
// without touching the paths and the system's words in it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/core_texts.h"
#include "transfer/outgoing_send.h"
#include "transfer/receive_service.h"
#include "transfer/sending_socket.h"

namespace velumo {
namespace {

// Brackets every piece it is given, so that the pieces show.
std::string bracketed(std::string_view text) {
    return translatedCoreText(text, [](std::string_view piece) { return "[" + std::string(piece) + "]"; });
}

TEST(CoreTexts, TextsBuiltOfSeveralAreTranslatedPieceByPiece) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {send_text::kUserCancelled, std::string("[") + send_text::kUserCancelled + "]"},
        // The longer of two that begin alike.
        {"对方取消了发送  或者接收超时可能对方网络问题", "[对方取消了发送 ][ 或者][接收超时可能对方网络问题]"},
        {"对方取消了发送", "[对方取消了发送]"},
        // A socket's own words after the joint stay.
        {"对方取消了发送  或者Read.no.1: Connection timed out", "[对方取消了发送 ][ 或者]Read.no.1: Connection timed out"},
        // A path ends the pieces, unless ", " and a known text follow it.
        {"拒绝接收:路径不安全 C:\\x\\任务取消", "[拒绝接收:路径不安全 ]C:\\x\\任务取消"},
        {"保存目录不能是主目录或其上级目录: /root/, 改用 /root/桌面/", "[保存目录不能是主目录或其上级目录: ]/root/, [改用 ]/root/桌面/"},
        {"/a, b/, 意外", "/a, b/, [意外]"},
        {"Connection refused", "Connection refused"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bracketed(c.text), c.shown) << c.text;
}

TEST(CoreTexts, TheListHoldsTheRecordedTexts) {
    const auto texts = coreTexts();
    const std::set<std::string_view> known(texts.begin(), texts.end());
    for (const std::string_view t : {std::string_view(send_text::kUnsupportedType), receive_text::kPeerInterrupted,
                                     std::string_view(send_text::kCannotStore), receive_text::kNoSpace})
        EXPECT_TRUE(known.contains(t)) << t;
    for (const std::string_view t : texts)
        EXPECT_FALSE(t.empty());
}

}  // namespace
}  // namespace velumo
