#include "platform/encoding.h"

#include <gtest/gtest.h>

namespace velumo {
namespace {

TEST(Encoding, ChineseRoundTripsWithGbkBytes) {
    const std::string utf8 = "Velumo一键传输";
    const std::string gb = toGb18030(utf8);
    // 一 = D2 BB, 键 = BC FC in GBK.
    EXPECT_EQ(gb.substr(6, 4), "\xD2\xBB\xBC\xFC");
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

TEST(FixedField, TruncatesWithoutSplittingACharacter) {
    char field[6];
    // "ab" + two 2-byte characters = 6 bytes; only 5 fit before the NUL.
    copyFixedGb(field, sizeof field, "ab\xD2\xBB\xBC\xFC");
    EXPECT_EQ(readFixed(field, sizeof field), "ab\xD2\xBB");
    EXPECT_EQ(field[4], '\0');
    EXPECT_EQ(field[5], '\0');
}

TEST(FixedField, ReadWithoutTerminatorTakesWholeField) {
    const char field[3] = {'x', 'y', 'z'};
    EXPECT_EQ(readFixed(field, 3), "xyz");
}

}  // namespace
}  // namespace velumo
