// The text tables of the Windows build, held against ICU (which the Linux build
// uses) for every code point, for the contexts case mapping depends on, and for
// bad bytes: both must give the same results.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include "sv_text_backend.hpp"  // linked here: the tables
#include "sv_utf8.hpp"

namespace tables = sv::text::backend;
namespace utf8 = sv::text::utf8;

namespace {

std::string icu_map(std::string_view s, bool to_upper) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    if (to_upper)
        u.toUpper(icu::Locale::getRoot());
    else
        u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string icu_version() {
    UVersionInfo v;
    u_getUnicodeVersion(v);
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// A code point as UTF-8, surrogates too (as the three bytes both sides must reject).
std::string encode(char32_t c) {
    std::string s;
    utf8::append(s, c);
    return s;
}

std::string cp_name(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// The code points of a text, for messages: "U+03C3 U+0020 <bad>".
std::string describe(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8::next(s, i);
        if (!out.empty()) out += ' ';
        out += c == utf8::kBad ? std::string("<bad>") : cp_name(c);
    }
    return out.empty() ? "(empty)" : out;
}

std::string bytes(std::string_view s) {
    std::string out;
    char buf[4];
    for (unsigned char b : s) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += out.empty() ? "" : " ";
        out += buf;
    }
    return out;
}

// Collects differences; the failure names the first ones and how many there are.
struct Mismatches {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
    std::string report() const {
        std::string out = std::to_string(lines.size()) + " mismatches:\n";
        for (std::size_t i = 0; i < lines.size() && i < 60; ++i) out += "  " + lines[i] + "\n";
        return out;
    }
};

void compare_case(Mismatches& m, const std::string& label, std::string_view s) {
    for (bool up : {true, false}) {
        const std::string want = icu_map(s, up), got = up ? tables::upper(s) : tables::lower(s);
        if (want != got)
            m.add(label + (up ? " upper" : " lower") + ": ICU " + describe(want) + ", tables " + describe(got));
    }
}

constexpr char32_t kLastCodePoint = 0x10FFFF;

// Bytes chosen to stand for every class the decoder tells apart: ASCII, the
// trail ranges that the lead bytes E0, ED, F0 and F4 allow or refuse, lead bytes
// of each length, and bytes that are never UTF-8.
const unsigned char kSampleBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                      0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                      0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFC, 0xFE, 0xFF};

// Calls f with every string of 1..max_len sample bytes.
void for_sample_strings(std::size_t max_len, const std::function<void(const std::string&)>& f) {
    std::string s;
    std::function<void()> grow = [&] {
        if (!s.empty()) f(s);
        if (s.size() == max_len) return;
        for (unsigned char b : kSampleBytes) {
            s.push_back(static_cast<char>(b));
            grow();
            s.pop_back();
        }
    };
    grow();
}

}  // namespace

TEST(TextTables, SameUnicodeVersionAsIcu) {
    EXPECT_EQ(tables::unicode_version(), icu_version())
        << "the text tables and ICU come from different Unicode versions: install the unicode-data "
           "package that matches ICU";
}

// length(), valid_utf8() and trim() cut bad bytes where ICU's U8_NEXT / U8_PREV do.
TEST(TextTables, Utf8DecodingMatchesIcuOnEveryByteClass) {
    Mismatches m;
    const auto check = [&](const std::string& s) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        const auto n = static_cast<int32_t>(s.size());
        for (int32_t i = 0; i < n;) {  // forwards
            std::size_t j = static_cast<std::size_t>(i);
            const int32_t from = i;
            UChar32 want;
            U8_NEXT(p, i, n, want);
            const char32_t got = utf8::next(s, j);
            if ((want < 0 ? utf8::kBad : static_cast<char32_t>(want)) != got || static_cast<int32_t>(j) != i) {
                m.add("next over " + bytes(s) + " from byte " + std::to_string(from));
                return;
            }
        }
        for (int32_t i = n; i > 0;) {  // backwards
            std::size_t j = static_cast<std::size_t>(i);
            const int32_t from = i;
            UChar32 want;
            U8_PREV(p, 0, i, want);
            const char32_t got = utf8::prev(s, j);
            if ((want < 0 ? utf8::kBad : static_cast<char32_t>(want)) != got || static_cast<int32_t>(j) != i) {
                m.add("prev over " + bytes(s) + " from byte " + std::to_string(from));
                return;
            }
        }
    };
    for_sample_strings(4, check);
    for (unsigned a = 0; a < 256; ++a)  // every pair of bytes, not only the samples
        for (unsigned b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
    for (char32_t c = 0; c <= kLastCodePoint; ++c) check("a" + encode(c) + "b");
    EXPECT_TRUE(m.lines.empty()) << m.report();
}

TEST(TextTables, PropertiesOfEveryCodePointMatchIcu) {
    Mismatches m;
    for (char32_t c = 0; c <= kLastCodePoint; ++c) {
        const auto cp = static_cast<UChar32>(c);
        if (tables::is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(cp)))
            m.add(cp_name(c) + " white space: ICU " + (u_isUWhiteSpace(cp) ? "yes" : "no"));
        const int want = u_charType(cp) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(cp) : -1;
        if (tables::digit_value(c) != want)
            m.add(cp_name(c) + " digit: ICU " + std::to_string(want) + ", tables " +
                  std::to_string(tables::digit_value(c)));
    }
    EXPECT_TRUE(m.lines.empty()) << m.report();
}

TEST(TextTables, CaseOfEveryCodePointMatchesIcu) {
    Mismatches m;
    for (char32_t c = 0; c <= kLastCodePoint; ++c) compare_case(m, cp_name(c), encode(c));
    EXPECT_TRUE(m.lines.empty()) << m.report();
}

// Final_Sigma: whether a capital sigma ends a word depends on the cased and
// case-ignorable characters around it. Every code point takes each place once,
// in one text (a space ends each context): alone before a sigma, between a sigma
// and a cased letter, between a cased letter and a sigma, after a final sigma.
TEST(TextTables, FinalSigmaContextOfEveryCodePointMatchesIcu) {
    Mismatches m;
    for (char32_t c = 0; c <= kLastCodePoint; ++c) {
        const std::string x = encode(c);
        const std::string text = x + "Σ ΑΣ" + x + "Α Α" + x + "Σ ΑΣ" + x;
        const std::string want = icu_map(text, false), got = tables::lower(text);
        if (want != got) m.add(cp_name(c) + " around Σ lower: ICU " + describe(want) + ", tables " + describe(got));
    }
    EXPECT_TRUE(m.lines.empty()) << m.report();
}

TEST(TextTables, CaseOfBadBytesMatchesIcu) {
    Mismatches m;
    for_sample_strings(3, [&](const std::string& s) {
        compare_case(m, bytes(s), s);
        compare_case(m, "ΑΣ " + bytes(s), "ΑΣ" + s);
        compare_case(m, bytes(s) + " Σ", s + "Σ");
    });
    EXPECT_TRUE(m.lines.empty()) << m.report();
}

// Strings whose mapping is not one character to one, or depends on context:
// each side must give the known answer, not merely the same one.
TEST(TextTables, KnownMappingsOnBothSides) {
    struct Case { const char* in; bool upper; const char* out; } cases[] = {
        {"ΟΔΟΣ", false, "οδος"},
        {"ΣΑ", false, "σα"},
        {"Σ", false, "σ"},                      // no cased letter before it
        {"ΑΣ", false, "ας"},
        {"ΑΣ Β", false, "ας β"},
        {"ΑΣ.", false, "ας."},                  // '.' is case-ignorable
        {"ΑΣ'Α", false, "ασ'α"},                // so is the apostrophe: a letter follows
        {"Α'Σ", false, "α'ς"},
        {"ΑΣΣ", false, "ασς"},
        {"1Σ", false, "1σ"},
        {"straße", true, "STRASSE"},
        {"ﬁ", true, "FI"},
        {"ﬃ", true, "FFI"},
        {"\u0149", true, "\u02BCN"},
        {"\u0390", true, "\u0399\u0308\u0301"},  // three code points
        {"\u1FB3", true, "\u0391\u0399"},
        {"İ", false, "i\u0307"},                // root locale: not Turkish
        {"I", false, "i"},
        {"i", true, "I"},
        {"\u01C5", true, "\u01C4"},               // title case
        {"\u01C5", false, "\u01C6"},
        {"\u1E9E", false, "\u00DF"},
        {"\U00010400", false, "\U00010428"},     // outside the first plane
        {"\uA7B5", true, "\uA7B4"},
        {"병원", true, "병원"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(icu_map(c.in, c.upper), c.out) << "ICU, " << c.in;
        EXPECT_EQ(c.upper ? tables::upper(c.in) : tables::lower(c.in), c.out) << "tables, " << c.in;
    }
}
