// PLACEHOLDER until the generated tables land: ASCII only.
#include "sv_text.hpp"
#include <cctype>
namespace sv_text {
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}
std::string upper(std::string_view s) { std::string o(s); for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); return o; }
std::string lower(std::string_view s) { std::string o(s); for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); return o; }
std::size_t length(std::string_view s) { std::size_t n = 0; for (char c : s) if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n; return n; }
std::optional<std::int64_t> parse_int(std::string_view text) {
    const std::string s = trim(text);
    if (s.empty()) return std::nullopt;
    try { std::size_t used = 0; long long v = std::stoll(s, &used); if (used != s.size()) return std::nullopt; return v; } catch (...) { return std::nullopt; }
}
std::string valid_utf8(std::string_view s) { return std::string(s); }
bool is_valid_utf8(std::string_view) { return true; }
std::string html_escape(std::string_view s) {
    std::string out;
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
std::string rstrip_slashes(std::string_view s) { std::size_t n = s.size(); while (n > 0 && s[n - 1] == '/') --n; return std::string(s.substr(0, n)); }
bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
}
