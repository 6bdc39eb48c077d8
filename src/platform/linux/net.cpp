// LAN address, secure random bytes and URL-safe Base64.
#include "platform.hpp"

#include <mutex>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sv_platform {

std::string lan_ip() {
    const std::string fallback = "127.0.0.1";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fallback;
    // Connecting a UDP socket only picks the route and so the local address;
    // nothing is sent. The target need not exist.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
    std::string ip = fallback;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char buf[INET_ADDRSTRLEN] = {};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_family == AF_INET &&
        me.sin_addr.s_addr != htonl(INADDR_ANY) && ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
        ip = buf;
    ::close(fd);
    return ip;
}

namespace {
std::once_flag g_sodium_once;
bool g_sodium_ok = false;
}  // namespace

std::string random_bytes(std::size_t n) {
    std::call_once(g_sodium_once, [] { g_sodium_ok = sodium_init() >= 0; });
    if (!g_sodium_ok) throw std::system_error(std::make_error_code(std::errc::function_not_supported), "random_bytes");
    std::string out(n, '\0');
    if (n > 0) randombytes_buf(out.data(), n);
    return out;
}

std::string base64url_nopad(const std::string& bytes) {
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');  // with the final NUL
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace sv_platform
