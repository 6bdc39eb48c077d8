// LAN address and secure random bytes.
#include "network.hpp"

#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sv::platform {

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

// Straight from the kernel's generator, which blocks only until it has been
// seeded once after boot; a library for this would only add to every role's
// memory.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "getrandom");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

}  // namespace sv::platform
