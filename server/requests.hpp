// Which requests reach the pages at all.
#pragma once

#include <functional>
#include <string>

namespace sv::local {

// The names this server answers to. A page from another site can reach it through
// a name of its own that it points at this PC (DNS rebinding); the browser then
// sends that name as the Host, so only this PC's own names are accepted.
struct OwnNames {
    int port = 0;
    std::string host_name;                     // the PC's name, as its users may type it
    std::function<std::string()> lan_address;  // asked only when nothing else matched
};

// True when `host` (the Host header) is 127.0.0.1, localhost, the address the
// connection came in on (`local_address`), the LAN address or the PC's name (alone
// or with ".local"), each followed by ":" and the server's port (without a port
// only for port 80). Names compare without regard to case.
bool host_allowed(const std::string& host, const std::string& local_address, const OwnNames& own);

// True when a form post may be taken: its Origin, or lacking that the origin of its
// Referer, is "http://" followed by the request's own `host`; a post with neither
// comes from no web page and is taken too.
bool same_origin_post(const std::string& origin, const std::string& referer, const std::string& host);

}  // namespace sv::local
