// The text helpers, the same on every system; the Unicode data under them comes
// from the backend (sv_text_backend.hpp).
#include "sv_text.hpp"

#include <limits>

#include "sv_text_backend.hpp"
#include "sv_utf8.hpp"

namespace sv::text {

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        const char32_t c = utf8::next(s, j);
        if (c == utf8::kBad || !backend::is_white_space(c)) break;
        begin = j;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t j = end;
        const char32_t c = utf8::prev(s, j);
        if (c == utf8::kBad || !backend::is_white_space(c)) break;
        end = j;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string upper(std::string_view s) { return backend::upper(s); }

std::string lower(std::string_view s) { return backend::lower(s); }

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n)
        utf8::next(s, i);  // a bad sequence counts as one character, as it would be shown
    return n;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    const std::string s = trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    while (i < s.size()) {
        const char32_t c = utf8::next(s, i);
        const int d = c == utf8::kBad ? -1 : backend::digit_value(c);
        if (d < 0) return std::nullopt;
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
    for (std::size_t i = 0; i < s.size();)
        if (utf8::next(s, i) == utf8::kBad) return false;
    return true;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (utf8::next(s, i) == utf8::kBad)
            out += utf8::kReplacement;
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

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            const char c = url[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

}  // namespace sv::text
