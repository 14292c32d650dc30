// The host's text and memory functions: bounds and null texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <trustbus/host.h>

// Calls the host's text helpers directly, without a node, and compares results and buffers over
// tables of edge cases; a last test checks an SM3 digest. Buffers are filled with 'X' first where
// a test must see which bytes a call touched.
TEST(Text, GetfiledfromstrSplitsAtTheFirstSeparatorWithinItsBound) {
    // max counts the terminating zero: 31 characters fit a bound of 32, while 32 give TB_EINVAL
    // and an empty field. Otherwise the result is the field's length, also when the separator is
    // missing.
    struct Case {
        const char *text;
        char sep;
        int max;
        int result;
        const char *field;
    } cases[] = {
        {"alice:secret", ':', 32, 5, "alice"},
        {":secret", ':', 32, 0, ""},
        {"", ':', 32, 0, ""},
        {"no-separator", ':', 32, 12, "no-separator"},
        {"a|b|c", '|', 32, 1, "a"},
        {"0123456789012345678901234567890", '|', 32, 31, "0123456789012345678901234567890"},
        {"01234567890123456789012345678901", '|', 32, TB_EINVAL, ""},  // 32 chars: no room for 0
        {"abcdef", ':', 4, TB_EINVAL, ""},
    };
    for (const Case &c : cases) {
        // Larger than the biggest max, 32, so at least eight bytes remain as a guard behind the
        // bound.
        char out[40];
        std::memset(out, 'X', sizeof out);
        int r = Getfiledfromstr(out, c.text, c.sep, c.max);
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_STREQ(out, c.field) << c.text;
        // Nothing written past the bound.
        for (int i = c.max; i < int(sizeof out); i++) ASSERT_EQ(out[i], 'X') << c.text;
    }
    char out[8];
    EXPECT_EQ(Getfiledfromstr(nullptr, "a", ':', 8), TB_EINVAL);
    EXPECT_EQ(Getfiledfromstr(out, nullptr, ':', 8), TB_EINVAL);
}

TEST(Text, GetfiledfromstrNeverReadsPastTheText) {
    // A text at the very end of an allocation, without a separator (ASan checks the read).
    char *text = static_cast<char *>(malloc(4));
    // Copies the zero too, so the allocation ends exactly with the text.
    std::memcpy(text, "abc", 4);
    char out[32];
    EXPECT_EQ(Getfiledfromstr(out, text, ':', 32), 3);
    // text + 3 is the terminator itself: an empty text with nothing after it.
    EXPECT_EQ(Getfiledfromstr(out, text + 3, ':', 32), 0);
    free(text);
}

TEST(Text, AtoiReadsAtMostMaxCharacters) {
    // max bounds the characters read ("123456" with 3 gives 123), reading stops at a non-digit,
    // and values beyond int are clamped to its limits.
    struct Case {
        const char *s;
        int max;
        int value;
    } cases[] = {{"8", 16, 8},         {"14", 16, 14},    {"-3", 16, -3},     {"123456", 3, 123},
                 {"12ab", 16, 12},     {"", 16, 0},       {nullptr, 16, 0},   {" 7", 16, 7},
                 {"99999999999", 16, 2147483647}, {"-99999999999", 16, -2147483647 - 1}};
    for (const Case &c : cases) EXPECT_EQ(Atoi(c.s, c.max), c.value) << (c.s ? c.s : "(null)");
}

TEST(Text, DupStrCopiesAtMostMaxCharacters) {
    EXPECT_STREQ(dup_str("abcdef", 3), "abc");
    // A max of 0 means no limit, not an empty copy.
    EXPECT_STREQ(dup_str("abcdef", 0), "abcdef");
    EXPECT_STREQ(dup_str("", 0), "");
    EXPECT_EQ(dup_str(nullptr, 4), nullptr);
}

TEST(Text, StrncpyFillsAFixedFieldWithoutRoomForZero) {
    // One byte more than the 32 of the field, to catch a zero written behind it.
    char field[33];
    std::memset(field, 'X', sizeof field);
    Strncpy(field, "0123456789abcdef0123456789abcdefEXTRA", 32);
    EXPECT_EQ(std::string(field, 32), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(field[32], 'X');
    Strncpy(field, "ab", 32);
    EXPECT_STREQ(field, "ab");
    // Byte 31 held 'f' from the first copy, so a zero here shows that the padding reaches the
    // field's end.
    EXPECT_EQ(field[31], '\0');
    Strncpy(field, nullptr, 32);
    EXPECT_STREQ(field, "");
}

TEST(Text, NullTextsCountAsEmpty) {
    EXPECT_EQ(Strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(Strcmp(nullptr, ""), 0);
    EXPECT_LT(Strcmp(nullptr, "a"), 0);
    EXPECT_EQ(Strlen(nullptr), 0);
    EXPECT_EQ(Strcmp("pik_gen", "pik_gen"), 0);
    EXPECT_NE(Strcmp("pik_gen", "pik_gen "), 0);
}

TEST(Crypto, Sm3MatchesOpenssl) {
    // `openssl dgst -sm3` of the three bytes "abc".
    BYTE digest[32];
    // Length 3 leaves out the literal's zero, which would change the digest.
    ASSERT_EQ(calculate_context_sm3(reinterpret_cast<const BYTE *>("abc"), 3, digest), 0);
    const BYTE expected[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4,
                               0x6b, 0xdc, 0x10, 0xe4, 0xe2, 0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2,
                               0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
    EXPECT_EQ(std::memcmp(digest, expected, 32), 0);
}
