#include <gtest/gtest.h>

#include "sv_text.hpp"

using namespace sv::text;

TEST(Text, TrimRemovesEveryUnicodeWhiteSpace) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"  abc  ", "abc"},
        {"\u3000병원\u3000", "병원"},          // ideographic space
        {"\t\r\n x \u00a0\u2003", "x"},       // no-break and em space
        {"\u200bx", "\u200bx"},               // zero-width space is not white space
        {"\u0085x\u2028", "x"},              // next line, line separator
        {"\u180ex\ufeff", "\u180ex\ufeff"},   // neither is white space any more
        {"a b", "a b"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, TrimLeavesBadBytesAlone) {
    struct Case { const char* in; const char* out; } cases[] = {
        {" \xff ", "\xff"},
        {" \xe3\x80", "\xe3\x80"},        // an ideographic space cut short is no space
        {"\xe3\x80 ", "\xe3\x80"},
        {"\x80\u3000", "\x80"},           // a stray trail byte before a space at the end
        {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},  // a space followed by a stray byte
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, FullCaseMapping) {
    struct Case { const char* in; const char* up; const char* low; } cases[] = {
        {"straße", "STRASSE", "straße"},
        {"seoul01", "SEOUL01", "seoul01"},
        {"ﬁ", "FI", "ﬁ"},
        {"CLIENT", "CLIENT", "client"},
        {"İ", "İ", "i\u0307"},  // locale-independent, not Turkish
        {"\u01C5", "\u01C4", "\u01C6"},  // a title-case letter
        {"\U00010400", "\U00010400", "\U00010428"},
        {"병원", "병원", "병원"},
        {"a\xff" "b", "A\uFFFDB", "a\uFFFDb"},  // bad bytes come back replaced
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upper(c.in), c.up) << c.in;
        EXPECT_EQ(lower(c.in), c.low) << c.in;
    }
}

// A capital sigma ending a word lowers to the final form; letters around it
// count past case-ignorable characters such as '.' and the apostrophe.
TEST(Text, LowerFinalSigma) {
    struct Case { const char* in; const char* out; } cases[] = {
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
        {"ΣΑ", "σα"},
        {"Σ", "σ"},
        {"ΑΣΣ", "ασς"},
        {"ΑΣ.", "ας."},
        {"ΑΣ'Α", "ασ'α"},
        {"Α'Σ", "α'ς"},
        {"1Σ", "1σ"},
        {"ΑΣ\xff", "ας\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Text, LengthCountsCharacters) {
    EXPECT_EQ(length("abcdefgh"), 8u);
    EXPECT_EQ(length("비밀번호비밀번"), 7u);  // 21 bytes
    EXPECT_EQ(length("😀😀"), 2u);
    EXPECT_EQ(length(""), 0u);
}

// Bad bytes count as they would be shown: a character cut short is one, each
// byte that can start nothing is one.
TEST(Text, LengthCountsBadBytesAsShown) {
    struct Case { const char* in; std::size_t n; } cases[] = {
        {"a\xe4\xb8", 2},
        {"\xe4\xb8\xe4\xb8\x80", 2},      // cut short, then a whole character
        {"\xf0\x9f\x98", 1},
        {"\xc0\xaf", 2},                  // overlong: neither byte starts a character
        {"\xed\xa0\x80", 3},              // a surrogate
        {"\xf4\x90\x80\x80", 4},          // above U+10FFFF
        {"\x80\x80", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(length(c.in), c.n) << c.in;
}

TEST(Text, ParseIntAcceptsUnicodeDigitsAndOneSign) {
    struct Case { const char* in; std::optional<std::int64_t> out; } cases[] = {
        {"8100", 8100},
        {"  8100 ", 8100},
        {"\u3000８１００\u3000", 8100},  // full-width digits
        {"+0080", 80},
        {"-5", -5},
        {"٣", 3},                       // Arabic-Indic digit
        {"\U0001D7D7\U0001D7CE", 90},    // mathematical bold digits
        {"²", std::nullopt},            // superscript: a digit, but not decimal
        {"1\xff", std::nullopt},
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
    EXPECT_EQ(valid_utf8("\xf0\x9f\x98!"), "\uFFFD!");  // a character cut short is one
    EXPECT_EQ(valid_utf8("\xe4\xb8\xe4\xb8\x80"), "\uFFFD一");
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
    for (const char* web : {"http://x", "HTTPS://x", "hTtP://"}) EXPECT_TRUE(is_web_address(web)) << web;
    for (const char* other : {"", "http:/x", "ftp://x", "file:///C:/x", " http://x", "javascript:alert(1)", "httpx://"})
        EXPECT_FALSE(is_web_address(other)) << other;
}
