// UTF-8 decoding for the text helpers, the same on every system. Bad bytes are
// taken apart as ICU does (its U8_NEXT / U8_PREV): a sequence is cut at the
// first byte that cannot continue it, so a truncated character is one error and
// the byte that broke it starts afresh. That keeps length(), valid_utf8() and
// the case mappings identical on Linux, where ICU reads the text, and on Windows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::text::utf8 {

inline constexpr char32_t kBad = 0xFFFFFFFF;  // what next() / prev() give for bad bytes
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

inline bool is_trail(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range of the byte after a lead byte of 3 or 4 bytes: the others exclude
// overlong forms, surrogates and values above U+10FFFF.
inline bool second_ok(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return is_trail(b);
    }
}

// The number of bytes of the sequence a byte leads, 0 when it leads none.
inline int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes the character at i and moves i past it; on bad bytes gives kBad and
// moves i past the longest start of a valid sequence (at least one byte).
inline char32_t next(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i++);
    const int n = sequence_length(lead);
    if (n == 1) return lead;
    if (n == 0) return kBad;
    char32_t c = lead & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        if (i == s.size()) return kBad;
        const unsigned char b = byte(i);
        if (k == 1 ? !second_ok(lead, b) : !is_trail(b)) return kBad;
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

// Decodes the character that ends before i (i > 0) and moves i to its start; on
// bad bytes gives kBad and moves i back by one byte, or to the lead byte of a
// sequence cut short before i.
inline char32_t prev(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char last = byte(--i);
    if (last < 0x80) return last;
    if (!is_trail(last) || i == 0) return kBad;
    // Look back over at most three more bytes for the lead byte.
    char32_t c = last & 0x3F;
    unsigned char after = last;  // the byte that follows the one looked at
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
        const unsigned char b = byte(i - back);
        const int n = sequence_length(b);
        if (n >= 2) {
            if (n == 2 && back == 1) {
                i -= 1;
                return ((b & 0x1F) << 6) | c;
            }
            if (n >= 3 && second_ok(b, after)) {
                if (static_cast<std::size_t>(n) == back + 1) {
                    i -= back;
                    return (static_cast<char32_t>(b & (0x7F >> n)) << (6 * back)) | c;
                }
                if (static_cast<std::size_t>(n) > back + 1) i -= back;  // cut short before i
            }
            return kBad;
        }
        if (!is_trail(b)) return kBad;
        c |= static_cast<char32_t>(b & 0x3F) << (6 * back);
        after = b;
    }
    return kBad;
}

// Writes a code point (a scalar value) as UTF-8 into buf; gives the byte count.
inline int encode(char32_t c, char* buf) {
    const auto put = [&](int k, unsigned v) { buf[k] = static_cast<char>(v); };
    if (c < 0x80) {
        put(0, c);
        return 1;
    }
    if (c < 0x800) {
        put(0, 0xC0 | (c >> 6));
        put(1, 0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        put(0, 0xE0 | (c >> 12));
        put(1, 0x80 | ((c >> 6) & 0x3F));
        put(2, 0x80 | (c & 0x3F));
        return 3;
    }
    put(0, 0xF0 | (c >> 18));
    put(1, 0x80 | ((c >> 12) & 0x3F));
    put(2, 0x80 | ((c >> 6) & 0x3F));
    put(3, 0x80 | (c & 0x3F));
    return 4;
}

inline void append(std::string& out, char32_t c) {
    char buf[4];
    out.append(buf, static_cast<std::size_t>(encode(c, buf)));
}

}  // namespace sv::text::utf8
