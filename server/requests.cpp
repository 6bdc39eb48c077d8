#include "requests.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sv::local {

namespace {

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool host_allowed(const std::string& host, const std::string& local_address, const OwnNames& own) {
    std::string_view name = host;
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = name.substr(colon + 1);
        if (port != std::to_string(own.port)) return false;
        name = name.substr(0, colon);
    } else if (own.port != 80) {
        return false;
    }
    if (name.empty()) return false;
    for (std::string_view ok : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        if (same_text(name, ok)) return true;
    }
    if (!local_address.empty() && same_text(name, local_address)) return true;
    if (!own.host_name.empty() && (same_text(name, own.host_name) || same_text(name, own.host_name + ".local"))) {
        return true;
    }
    return own.lan_address && same_text(name, own.lan_address());
}

bool same_origin_post(const std::string& origin, const std::string& referer, const std::string& host) {
    const std::string own = "http://" + host;
    if (!origin.empty()) return same_text(origin, own);
    if (referer.empty()) return true;
    // The origin of a URL: scheme, "//" and authority, up to the path.
    const std::size_t slashes = referer.find("//");
    if (slashes == std::string::npos) return false;
    const std::size_t path = referer.find_first_of("/?#", slashes + 2);
    return same_text(std::string_view(referer).substr(0, path), own);
}

}  // namespace sv::local
