// What both Linux clients of the one HTTP GET (libcurl, libsoup) read alike,
// so that an address or a status line means the same to each.
#pragma once

#include <string_view>

namespace sv::platform::http_detail {

// The host as written between "//" and the path. curl's own parser is lenient:
// it reads "http:///health" (an empty address with "/health" added) as the host
// "health" and would go and look that name up; GLib's is stricter, and this
// check keeps the two clients answering alike whatever their parsers do.
inline bool names_a_host(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') return authority.size() > 2;
    return !authority.empty() && authority.front() != ':';
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is not a status line.
inline long parse_status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return 0;
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    long code = 0;
    int digits = 0;
    for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
        code = code * 10 + (line[i] - '0');
    return digits == 3 ? code : 0;
}

}  // namespace sv::platform::http_detail
