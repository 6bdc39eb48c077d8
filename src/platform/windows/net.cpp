// LAN address (Winsock) and secure random bytes (BCrypt).
#include "network.hpp"

#include <mutex>
#include <system_error>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include "system_dll.hpp"

namespace sv::platform {

namespace {

// Winsock is started once for the process and never stopped: other parts
// (the HTTP client, the tests' servers) may use it at any time until the end.
bool winsock_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        WSADATA data;
        ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ok;
}

}  // namespace

std::string lan_ip() {
    const std::string fallback = "127.0.0.1";
    if (!winsock_ready()) return fallback;
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return fallback;
    // Connecting a UDP socket only picks the route and so the local address;
    // nothing is sent. The target need not exist.
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(1);
    ::inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
    std::string ip = fallback;
    sockaddr_in me {};
    int len = sizeof me;
    char buf[INET_ADDRSTRLEN] = {};
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0 && me.sin_family == AF_INET &&
        me.sin_addr.s_addr != htonl(INADDR_ANY) && ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
        ip = buf;
    ::closesocket(s);
    return ip;
}

std::string random_bytes(std::size_t n) {
    // BCrypt from the system folder only (system_dll.hpp says why).
    static const auto gen_random =
        win::system_function<decltype(&::BCryptGenRandom)>(L"bcrypt.dll", "BCryptGenRandom");
    if (!gen_random) throw std::system_error(std::make_error_code(std::errc::function_not_supported), "random_bytes");
    std::string out(n, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t left = n; left > 0;) {
        const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
        if (!BCRYPT_SUCCESS(gen_random(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw std::system_error(std::make_error_code(std::errc::function_not_supported), "random_bytes");
        p += chunk;
        left -= chunk;
    }
    return out;
}

}  // namespace sv::platform
