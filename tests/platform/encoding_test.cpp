#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace velumo {
namespace {

TEST(Encoding, ChineseRoundTripsWithGbkBytes) {
    const std::string utf8 = "Velumo一键传输";
    const std::string gb = toGb18030(utf8);
    // 一 = D2 BB, 键 = BC FC in GBK.
    EXPECT_EQ(gb.substr(6, 4), "\xD2\xBB\xBC\xFC");
    // Six ASCII bytes plus four characters of two bytes each make 14.
    EXPECT_EQ(gb.size(), 6u + 4 * 2);
    EXPECT_EQ(fromGb18030(gb), utf8);
}

TEST(Encoding, CharactersOutsideGbkSurvive) {
    const std::string utf8 = "emoji \xF0\x9F\x98\x80 end";
    EXPECT_EQ(fromGb18030(toGb18030(utf8)), utf8);
}

TEST(Encoding, InvalidInputBecomesQuestionMarks) {
    EXPECT_EQ(toGb18030("a\xFF"
                        "b"),
              "a?b");
    EXPECT_EQ(fromGb18030("a\xFF"
                          "b"),
              "a?b");
}

// Long texts go through the converter in parts: a character wherever it
// falls, and bad bytes anywhere, come out as in a short text.
TEST(Encoding, LongTextsConvertAsShortOnesWhereverACharacterFalls) {
    const std::string emojiGb = "\x94\x39\xFC\x36";  // U+1F600, four bytes
    for (std::size_t at = 0; at <= 4200; ++at) {
        const std::string lead(at, 'a');
        ASSERT_EQ(fromGb18030(lead + emojiGb + "\xD2\xBB\xFFz"), lead + "\xF0\x9F\x98\x80\xE4\xB8\x80?z") << at;
        ASSERT_EQ(toGb18030(lead + "\xF0\x9F\x98\x80\xE4\xB8\x80\xFFz"), lead + emojiGb + "\xD2\xBB?z") << at;
    }
    // A character cut short at the very end: its first byte is bad, the
    // rest read on their own.
    EXPECT_EQ(fromGb18030(std::string(3000, 'a') + "\x95\x32"), std::string(3000, 'a') + "?2");
    EXPECT_EQ(fromGb18030(std::string(70000, '\x80')), std::string(70000, '?'));
}

TEST(FixedField, TruncatesWithoutSplittingACharacter) {
    char field[6];
    // "ab" + two 2-byte characters = 6 bytes; only 5 fit before the NUL.
    copyFixedGb(field, sizeof field, "ab\xD2\xBB\xBC\xFC");
    EXPECT_EQ(readFixed(field, sizeof field), "ab\xD2\xBB");
    // Four bytes are used; the fifth could hold only half of the next character, so it stays NUL.
    EXPECT_EQ(field[4], '\0');
    EXPECT_EQ(field[5], '\0');
}

TEST(FixedField, ReadWithoutTerminatorTakesWholeField) {
    const char field[3] = {'x', 'y', 'z'};
    EXPECT_EQ(readFixed(field, 3), "xyz");
}

}  // namespace
}  // namespace velumo
