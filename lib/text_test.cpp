/*
 * Pins the text helpers down with literal inputs and results, chiefly where characters and bytes
 * differ: wide spaces, letters that shrink when lowered, broken sequences and escapes.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct {
        std::string in, want;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00a0x\u3000", "x"},
        {"\u2009x\u200a", "x"},
        {"\xffx", "\xffx"},
        {"", ""},
        {"   ", ""},
    };
    // The row with \xff shows that a bad byte at the edge is kept and not taken for white space.
    for (const auto& c : cases) EXPECT_EQ(lib::trimSpace(c.in), c.want) << c.in;
}

TEST(ToLower, LowersASCIIAndTheLettersThatLowerToASCII) {
    EXPECT_EQ(lib::toLower("FWD.Home"), "fwd.home");
    EXPECT_EQ(lib::toLower("\u212a"), "k");
    EXPECT_EQ(lib::toLower("\u0130"), "i");
    // Ä has a lower-case form outside ASCII, so it stays as it is.
    EXPECT_EQ(lib::toLower("\xc3\x84"), "\xc3\x84");
}

TEST(RuneCount, CountsEachInvalidByteAsOne) {
    EXPECT_EQ(lib::runeCount("abc"), 3u);
    EXPECT_EQ(lib::runeCount("\xe2\x82\xac"), 1u);
    // The lead byte lacks its third byte and counts alone; the 0x82 left over is bad by itself,
    // which makes two.
    EXPECT_EQ(lib::runeCount("\xe2\x82"), 2u);
    EXPECT_EQ(lib::runeCount("\xed\xa0\x80"), 3u);  // an encoded surrogate is not UTF-8
}

TEST(Quote, WritesAnEscapedStringLiteral) {
    EXPECT_EQ(lib::quote("fwd"), "\"fwd\"");
    EXPECT_EQ(lib::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(lib::quote("tab\there\n"), "\"tab\\there\\n\"");
    EXPECT_EQ(lib::quote("\x01\x7f"), "\"\\x01\\x7f\"");
    EXPECT_EQ(lib::quote("\xff"), "\"\\xff\"");
    EXPECT_EQ(lib::quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
