// The origin of an address as WebView2's engine (Chromium) computes it, for
// the schemes that have one: scheme://host[:port], host canonical (lower case,
// IPv4 in dotted decimal, IPv6 compressed), the scheme's default port left
// out. Every other address is opaque: "". Hosts outside ASCII stay as written
// (the engine would give their punycode form): such an origin never equals
// one the engine reports, so a call is refused rather than let through.
#include "web_view.hpp"

#include <array>
#include <utility>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::platform {
namespace {

int default_port(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;  // not a scheme with an origin of its own
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One part of an IPv4 address: decimal, octal after "0", hexadecimal after "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) return v;  // too large; the caller refuses it
    }
    return v;
}

bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

// "" when the host is an invalid IPv4 address (the whole address is then invalid).
std::string ipv4(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::array<std::uint64_t, 4> parts{};
    std::size_t n = 0;
    for (;;) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (n == 4) return {};
        auto v = ipv4_number(part);
        if (!v) return {};
        parts[n++] = *v;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (parts[i] > 255) return {};
    if (parts[n - 1] >= (1ull << (8 * (5 - n)))) return {};
    std::uint64_t address = parts[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) address += parts[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The inside of "[...]", canonical; "" when it is not an IPv6 address.
std::string ipv6(std::string_view s) {
    std::array<unsigned, 8> pieces{};
    int index = 0, compress = -1;
    std::size_t p = 0;
    auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    if (p < s.size() && s[p] == ':') {
        if (s.size() < 2 || s[1] != ':') return {};
        p = 2;
        compress = ++index;
    }
    while (p < s.size()) {
        if (index == 8) return {};
        if (s[p] == ':') {
            if (compress >= 0) return {};
            ++p;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        std::size_t len = 0;
        while (len < 4 && p < s.size() && hex_value(s[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(s[p++]));
            ++len;
        }
        if (p < s.size() && s[p] == '.') {
            // An IPv4 address in the last two pieces.
            if (len == 0 || index > 6) return {};
            p -= len;
            int seen = 0;
            while (p < s.size()) {
                if (seen > 0) {
                    if (s[p] != '.' || seen >= 4) return {};
                    ++p;
                }
                if (!digit(p)) return {};
                int v = -1;
                while (digit(p)) {
                    const int d = s[p++] - '0';
                    if (v == 0) return {};  // no leading zeros
                    v = v < 0 ? d : v * 10 + d;
                    if (v > 255) return {};
                }
                auto& piece = pieces[static_cast<std::size_t>(index)];
                piece = piece * 256 + static_cast<unsigned>(v);
                if (++seen == 2 || seen == 4) ++index;
            }
            if (seen != 4) return {};
            break;
        }
        if (p < s.size()) {
            if (s[p] != ':') return {};
            if (++p >= s.size()) return {};
        }
        pieces[static_cast<std::size_t>(index++)] = value;
    }
    if (compress >= 0) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return {};
    }
    // The first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int a = 0; a < 8;) {
        if (pieces[static_cast<std::size_t>(a)] != 0) {
            ++a;
            continue;
        }
        int b = a;
        while (b < 8 && pieces[static_cast<std::size_t>(b)] == 0) ++b;
        if (b - a > best_len) {
            best = a;
            best_len = b - a;
        }
        a = b;
    }
    static constexpr const char* hex_digits = "0123456789abcdef";
    std::string out;
    for (int a = 0; a < 8; ++a) {
        if (a == best) {
            out += a == 0 ? "::" : ":";
            a += best_len - 1;
            continue;
        }
        unsigned v = pieces[static_cast<std::size_t>(a)];
        std::string piece;
        do {
            piece.insert(piece.begin(), hex_digits[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (a != 7) out += ':';
    }
    return out;
}

}  // namespace

std::string url_origin(const std::string& raw) {
    // What the engine's parser drops first: surrounding controls and spaces,
    // and tabs and line breaks anywhere.
    std::size_t from = 0, to = raw.size();
    while (from < to && static_cast<unsigned char>(raw[from]) <= 0x20) ++from;
    while (to > from && static_cast<unsigned char>(raw[to - 1]) <= 0x20) --to;
    std::string url;
    for (std::size_t i = from; i < to; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') url += raw[i];

    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = lower(url[i]);
        const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        scheme += c;
    }
    const int default_p = default_port(scheme);
    if (default_p < 0) return {};

    // Slashes of either kind before the authority are skipped, as the engine does.
    std::size_t at = colon + 1;
    while (at < url.size() && (url[at] == '/' || url[at] == '\\')) ++at;
    const std::size_t end = url.find_first_of("/\\?#", at);
    std::string_view authority(url.data() + at, (end == std::string::npos ? url.size() : end) - at);
    if (const auto user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);

    std::string_view host_part = authority, port_part;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host_part = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return {};
            port_part = rest.substr(1);
            has_port = true;
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host_part = authority.substr(0, c);
        port_part = authority.substr(c + 1);
        has_port = true;
    }

    int port = default_p;
    if (has_port && !port_part.empty()) {
        long v = 0;
        for (char ch : port_part) {
            if (ch < '0' || ch > '9') return {};
            v = v * 10 + (ch - '0');
            if (v > 65535) return {};
        }
        port = static_cast<int>(v);
    }

    if (host_part.empty()) return {};
    std::string host;
    if (host_part[0] == '[') {
        const std::string inner = ipv6(host_part.substr(1, host_part.size() - 2));
        if (inner.empty()) return {};
        host = "[" + inner + "]";
    } else {
        const auto decoded = percent_decode(host_part);
        if (!decoded || decoded->empty()) return {};
        for (char ch : *decoded) {
            const unsigned char u = static_cast<unsigned char>(ch);
            if (u <= 0x20 || u == 0x7f) return {};
            if (std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) return {};
            host += lower(ch);
        }
        if (ends_in_number(host)) {
            host = ipv4(host);
            if (host.empty()) return {};
        }
    }
    std::string out = scheme + "://" + host;
    if (port != default_p) out += ":" + std::to_string(port);
    return out;
}

}  // namespace sv::platform
