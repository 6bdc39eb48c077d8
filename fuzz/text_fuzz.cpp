// The text helpers over arbitrary bytes: what each promises, checked on every input.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "sv_text.hpp"

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// parse_int's rule for text made of ASCII alone: blanks around, one sign, digits.
std::optional<std::int64_t> ascii_int(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::string digits = neg ? "-" + std::string(s) : std::string(s);
    std::int64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

size_t lead_bytes(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string html_unescape(std::string_view s) {
    static const std::pair<std::string_view, char> refs[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool hit = false;
        if (s[i] == '&')
            for (const auto& [ref, ch] : refs)
                if (s.substr(i, ref.size()) == ref) {
                    out += ch;
                    i += ref.size();
                    hit = true;
                    break;
                }
        if (!hit) {
            SV_FUZZ_CHECK(s[i] != '&');  // every '&' begins a reference
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view x(reinterpret_cast<const char*>(data), size);

    // trim: a slice of the input, idempotent, no white space left at either end.
    const std::string t = sv::text::trim(x);
    SV_FUZZ_CHECK(x.find(t) != std::string_view::npos);
    SV_FUZZ_CHECK(sv::text::trim(t) == t);
    if (!t.empty()) {
        // Trimming a white-space character off either end would change it.
        SV_FUZZ_CHECK(sv::text::trim(" " + t) == t && sv::text::trim(t + "\xE3\x80\x80") == t);
    }
    if (t.empty()) SV_FUZZ_CHECK(sv::text::trim(std::string(x) + "a") == "a");  // it was all white space

    // upper / lower always give valid UTF-8, and map ASCII the plain way.
    const std::string up = sv::text::upper(x), low = sv::text::lower(x);
    SV_FUZZ_CHECK(sv::text::is_valid_utf8(up));
    SV_FUZZ_CHECK(sv::text::is_valid_utf8(low));
    if (is_ascii(x)) {
        std::string u(x), l(x);
        for (char& c : u) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        for (char& c : l) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        SV_FUZZ_CHECK(up == u && low == l);
    }

    // length counts characters: never more than the bytes, exactly the lead bytes of valid text.
    const size_t len = sv::text::length(x);
    SV_FUZZ_CHECK(len <= x.size());
    if (sv::text::is_valid_utf8(x)) SV_FUZZ_CHECK(len == lead_bytes(x));

    // valid_utf8 repairs, and leaves valid text alone.
    const std::string fixed = sv::text::valid_utf8(x);
    SV_FUZZ_CHECK(sv::text::is_valid_utf8(fixed));
    if (sv::text::is_valid_utf8(x)) SV_FUZZ_CHECK(fixed == x);

    // parse_int: ASCII text follows the plain decimal rule; every number it gives
    // back reads again as itself, with blanks of any script around it.
    const auto n = sv::text::parse_int(x);
    if (is_ascii(x)) SV_FUZZ_CHECK(n == ascii_int(x));
    if (n) {
        const std::string s = std::to_string(*n);
        SV_FUZZ_CHECK(sv::text::parse_int(s) == n);
        SV_FUZZ_CHECK(sv::text::parse_int("\xE3\x80\x80 " + s + "\r\n") == n);
    }
    if (size >= 8) {
        std::int64_t v;
        std::memcpy(&v, data, sizeof v);
        SV_FUZZ_CHECK(sv::text::parse_int(std::to_string(v)) == v);
        SV_FUZZ_CHECK(sv::text::parse_int((v >= 0 ? "+" : "") + std::to_string(v)) == v);
    }

    // html_escape: no markup character survives, and unescaping gives the input back.
    const std::string esc = sv::text::html_escape(x);
    SV_FUZZ_CHECK(esc.find_first_of("<>\"'") == std::string::npos);
    SV_FUZZ_CHECK(html_unescape(esc) == x);

    // rstrip_slashes: a prefix with no '/' at its end.
    const std::string r = sv::text::rstrip_slashes(x);
    SV_FUZZ_CHECK(x.substr(0, r.size()) == r);
    SV_FUZZ_CHECK(r.empty() || r.back() != '/');
    SV_FUZZ_CHECK(x.find_first_not_of('/', r.size()) == std::string_view::npos);
    return 0;
}
