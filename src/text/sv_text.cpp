#include "sv_text.hpp"

#include <limits>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sv_text {
namespace {

// Decodes the code point at `i` (advancing it); a negative value marks bad bytes.
UChar32 next_cp(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

UChar32 prev_cp(std::string_view s, int32_t& i) {
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    return c;
}

icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string trim(std::string_view s) {
    int32_t begin = 0;
    const int32_t size = static_cast<int32_t>(s.size());
    while (begin < size) {
        int32_t j = begin;
        UChar32 c = next_cp(s, j);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = j;
    }
    int32_t end = size;
    while (end > begin) {
        int32_t j = end;
        UChar32 c = prev_cp(s, j);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = j;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string upper(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

std::string lower(std::string_view s) {
    icu::UnicodeString u = to_icu(s);
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) {
        next_cp(s, i);  // a bad sequence counts as one character, as it would be shown
        ++n;
    }
    return n;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    const std::string s = trim(text);
    int32_t i = 0;
    const int32_t size = static_cast<int32_t>(s.size());
    bool negative = false;
    if (i < size && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= size) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    while (i < size) {
        UChar32 c = next_cp(s, i);
        if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
        const int d = u_charDigitValue(c);
        if (value < (lo + d) / 10) return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == lo) return std::nullopt;
        value = -value;
    }
    return value;
}

bool is_valid_utf8(std::string_view s) {
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size()))
        if (next_cp(s, i) < 0) return false;
    return true;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int32_t i = 0;
    while (i < static_cast<int32_t>(s.size())) {
        const int32_t start = i;
        UChar32 c = next_cp(s, i);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(s.substr(start, i - start));
    }
    return out;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += ch;
        }
    }
    return out;
}

std::string rstrip_slashes(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == '/') --n;
    return std::string(s.substr(0, n));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

}  // namespace sv_text
