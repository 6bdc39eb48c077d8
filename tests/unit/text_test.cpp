#include <gtest/gtest.h>

#include "sv_text.hpp"

using namespace sv_text;

TEST(Text, TrimRemovesEveryUnicodeWhiteSpace) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"  abc  ", "abc"},
        {"\u3000병원\u3000", "병원"},          // ideographic space
        {"\t\r\n x \u00a0\u2003", "x"},       // no-break and em space
        {"\u200bx", "\u200bx"},               // zero-width space is not white space
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, TrimLeavesBadBytesAlone) {
    EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(Text, FullCaseMapping) {
    EXPECT_EQ(upper("straße"), "STRASSE");
    EXPECT_EQ(upper("seoul01"), "SEOUL01");
    EXPECT_EQ(upper("ﬁ"), "FI");
    EXPECT_EQ(lower("CLIENT"), "client");
    EXPECT_EQ(lower("İ"), "i\u0307");  // locale-independent, not Turkish
    EXPECT_EQ(upper("병원"), "병원");
}

TEST(Text, LengthCountsCharacters) {
    EXPECT_EQ(length("abcdefgh"), 8u);
    EXPECT_EQ(length("비밀번호비밀번"), 7u);  // 21 bytes
    EXPECT_EQ(length("😀😀"), 2u);
    EXPECT_EQ(length(""), 0u);
}

TEST(Text, ParseIntAcceptsUnicodeDigitsAndOneSign) {
    struct Case { const char* in; std::optional<std::int64_t> out; } cases[] = {
        {"8100", 8100},
        {"  8100 ", 8100},
        {"\u3000８１００\u3000", 8100},  // full-width digits
        {"+0080", 80},
        {"-5", -5},
        {"٣", 3},                       // Arabic-Indic digit
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"8100.0", std::nullopt},
        {"0x10", std::nullopt},
        {"Ⅷ", std::nullopt},            // a number, but not a decimal digit
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.out) << c.in;
}

TEST(Text, Utf8Repair) {
    EXPECT_TRUE(is_valid_utf8("병원 ok"));
    EXPECT_FALSE(is_valid_utf8("a\xffz"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong "/"
    EXPECT_EQ(valid_utf8("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a lone surrogate is not UTF-8
    EXPECT_EQ(valid_utf8("병원"), "병원");
}

TEST(Text, HtmlEscapeLeavesNoMarkup) {
    EXPECT_EQ(html_escape("<b a=\"1\" b='2'>&</b>"), "&lt;b a=&quot;1&quot; b=&#x27;2&#x27;&gt;&amp;&lt;/b&gt;");
}

TEST(Text, SlashesAndPrefixes) {
    EXPECT_EQ(rstrip_slashes("http://x:1///"), "http://x:1");
    EXPECT_EQ(rstrip_slashes("///"), "");
    EXPECT_TRUE(starts_with("https://x", "http"));
    EXPECT_FALSE(starts_with("HTTP://x", "http"));
}
