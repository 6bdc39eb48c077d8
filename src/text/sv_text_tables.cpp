// The text helpers' Unicode data from tables the build generates out of the
// Unicode Character Database (gen_text_tables.py): the Windows build has no
// ICU to link. On Linux a test holds these against ICU for every code point.
#include <cstdint>
#include <string_view>

#include "sv_text_backend.hpp"
#include "sv_text_tables.inc"
#include "sv_utf8.hpp"

namespace sv::text::backend {
namespace {

using tables::Props;

const Props& props(char32_t c) {
    if (c >= tables::kLimit) return tables::kProps[0];
    const unsigned block = tables::kStage1[c >> tables::kShift];
    return tables::kProps[tables::kStage2[(block << tables::kShift) | (c & ((1u << tables::kShift) - 1))]];
}

// Final_Sigma's context, looked for as ICU does: past any case-ignorable
// characters (one that is also cased counts as ignorable) the nearest other
// character is cased. Bad bytes are neither, as the U+FFFD they become.
enum class Kind { ignorable, cased, other };

Kind kind(char32_t c) {
    const std::uint8_t f = c == utf8::kBad ? 0 : props(c).flags;
    if (f & tables::kCaseIgnorable) return Kind::ignorable;
    return (f & tables::kCased) ? Kind::cased : Kind::other;
}

// i: where the character in question begins (before) or ends (after).
bool cased_before(std::string_view s, std::size_t i) {
    while (i > 0)
        if (const Kind k = kind(utf8::prev(s, i)); k != Kind::ignorable) return k == Kind::cased;
    return false;
}

bool cased_after(std::string_view s, std::size_t i) {
    while (i < s.size())
        if (const Kind k = kind(utf8::next(s, i)); k != Kind::ignorable) return k == Kind::cased;
    return false;
}

void append_final_sigma(std::string& out, char32_t c) {
    for (const auto& fs : tables::kFinalSigmaLower)
        if (fs.cp == c) {
            if (fs.special >= 0)
                out += tables::kSpecial[fs.special];
            else
                utf8::append(out, fs.lower);
            return;
        }
}

std::string map_case(std::string_view s, bool to_upper) {
    std::string out;
    out.reserve(s.size());
    std::size_t same = 0;  // start of the characters that map to themselves, copied in one piece
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t read = utf8::next(s, i);
        const char32_t c = read == utf8::kBad ? 0xFFFD : read;
        const Props& p = props(c);
        const bool special = p.flags & (to_upper ? tables::kUpperSpecial : tables::kLowerSpecial);
        const std::int32_t m = to_upper ? p.upper : p.lower;
        const bool sigma = !to_upper && (p.flags & tables::kFinalSigma);
        if (read == c && !special && m == 0 && !sigma) continue;
        out.append(s.substr(same, start - same));
        same = i;
        if (sigma && cased_before(s, start) && !cased_after(s, i))
            append_final_sigma(out, c);
        else if (special)
            out += tables::kSpecial[m];
        else
            utf8::append(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + m));
    }
    out.append(s.substr(same));
    return out;
}

}  // namespace

bool is_white_space(char32_t c) { return (props(c).flags & tables::kWhiteSpace) != 0; }

int digit_value(char32_t c) { return props(c).digit; }

std::string upper(std::string_view s) { return map_case(s, true); }

std::string lower(std::string_view s) { return map_case(s, false); }

std::string unicode_version() { return tables::kUnicodeVersion; }

}  // namespace sv::text::backend
