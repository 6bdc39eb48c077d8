// The few socket calls the tests' loopback servers need, over BSD sockets or
// Winsock: the one support header that differs by system. Everything is IPv4
// on 127.0.0.1.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace sv::test::sock {

#ifdef _WIN32
using Handle = SOCKET;
inline const Handle NONE = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle NONE = -1;
#endif

// Winsock must be started in each process that uses it, once per user (the
// count is kept by the system); elsewhere there is nothing to start.
class Library {
public:
    Library() {
#ifdef _WIN32
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
#endif
    }
    ~Library() {
#ifdef _WIN32
        WSACleanup();
#endif
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// The last call failed because a signal interrupted it: call it again.
inline bool interrupted() {
#ifdef _WIN32
    return WSAGetLastError() == WSAEINTR;
#else
    return errno == EINTR;
#endif
}

// The last call on a non-blocking socket would have had to wait.
inline bool would_block() {
#ifdef _WIN32
    return WSAGetLastError() == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

inline std::string last_error_text() {
#ifdef _WIN32
    return "Winsock error " + std::to_string(WSAGetLastError());
#else
    return std::strerror(errno);
#endif
}

// A TCP socket that child processes do not inherit (the tests start programs,
// which must not keep a test's port open).
inline Handle tcp() {
#ifdef _WIN32
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void close(Handle h) {
#ifdef _WIN32
    ::closesocket(h);
#else
    ::close(h);
#endif
}

// Lets a new listener take a port whose old connections linger (TIME_WAIT).
// Only on POSIX systems: on Windows the same option lets another program take a
// port that is in use.
inline void reuse_address(Handle h) {
#ifndef _WIN32
    const int one = 1;
    ::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#else
    (void)h;
#endif
}

// Binds to 127.0.0.1:`port` (0: a free port the system picks); the port bound,
// or 0 on failure.
inline int bind_loopback(Handle h, int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(h, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

inline bool listen(Handle h, int backlog) { return ::listen(h, backlog) == 0; }

// Calls on the socket return at once instead of waiting (would_block()).
inline bool set_nonblocking(Handle h) {
#ifdef _WIN32
    u_long on = 1;
    return ::ioctlsocket(h, FIONBIO, &on) == 0;
#else
    const int flags = ::fcntl(h, F_GETFL);
    return flags >= 0 && ::fcntl(h, F_SETFL, flags | O_NONBLOCK) == 0;
#endif
}

// The next connection, not inherited by child processes; NONE on failure.
inline Handle accept(Handle h) {
#ifdef _WIN32
    const Handle c = ::accept(h, nullptr, nullptr);
    if (c != NONE) ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return c;
#else
    return ::accept4(h, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// Bytes received (0: the peer closed), or < 0 on failure.
inline std::ptrdiff_t recv(Handle h, char* buf, std::size_t size) {
#ifdef _WIN32
    return ::recv(h, buf, static_cast<int>(size), 0);
#else
    return ::recv(h, buf, size, 0);
#endif
}

// Bytes sent, or < 0 on failure; a peer that has gone is a failure, not a signal.
inline std::ptrdiff_t send(Handle h, const char* data, std::size_t size) {
#ifdef _WIN32
    return ::send(h, data, static_cast<int>(size), 0);
#else
    return ::send(h, data, size, MSG_NOSIGNAL);
#endif
}

// poll(2) over sockets: `pollfd` is the system's own structure on both.
inline int poll(pollfd* fds, std::size_t count, int timeout_ms) {
#ifdef _WIN32
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
#else
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
#endif
}

// Makes the close that follows a reset (RST) instead of an orderly end.
inline void reset_on_close(Handle h) {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(h, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// The lowest port the system hands out for outgoing connections. Windows
// starts at 49152; Wine takes the host's ports, and Linux's range starts at
// 32768 unless an administrator changed it.
inline int ephemeral_low() {
#ifndef _WIN32
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int low = 0, high = 0;
        const bool read = std::fscanf(f, "%d %d", &low, &high) == 2;
        std::fclose(f);
        if (read && low > 1024 + 4000) return low;
    }
#endif
    return 32768;
}

// A loopback port that was free a moment ago (bound, then closed again): free
// for a server to take, and refusing connections until one does. It is drawn
// below the ephemeral range: a port from bind(0) is one that any test's next
// outgoing connection may take before the server binds it.
inline int free_port() {
    Library lib;
    const int high = ephemeral_low();
    const int low = std::max(1024, high - 12000);
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> in_range(low, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const Handle h = tcp();
        if (h == NONE) break;
        const int port = bind_loopback(h, in_range(pick));
        close(h);
        if (port != 0) return port;
    }
    throw std::runtime_error("no free loopback port: " + last_error_text());
}

// A one-way wake-up that every poll on read_end() sees for good once signal()
// was called: a pipe on POSIX systems, a connected loopback socket pair on
// Windows (whose poll takes sockets only).
class Wake {
public:
    Wake() {
#ifdef _WIN32
        const Handle listener = tcp();
        const int port = listener == NONE ? 0 : bind_loopback(listener);
        if (port == 0 || !listen(listener, 1)) fail(listener);
        write_ = tcp();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (write_ == NONE || ::connect(write_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail(listener);
        read_ = accept(listener);
        if (read_ == NONE) fail(listener);
        close(listener);
#else
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed: " + last_error_text());
        read_ = p[0];
        write_ = p[1];
#endif
    }
    ~Wake() {
        close_end(read_);
        close_end(write_);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    Handle read_end() const { return read_; }
    void signal() {
        const char b = 1;
#ifdef _WIN32
        ::send(write_, &b, 1, 0);
#else
        (void)!::write(write_, &b, 1);
#endif
    }

private:
#ifdef _WIN32
    [[noreturn]] void fail(Handle listener) {
        const std::string why = last_error_text();
        if (listener != NONE) close(listener);
        close_end(write_);
        throw std::runtime_error("cannot make a wake-up socket pair: " + why);
    }
#endif
    static void close_end(Handle h) {
        if (h != NONE) close(h);
    }

    Library lib_;
    Handle read_ = NONE;
    Handle write_ = NONE;
};

}  // namespace sv::test::sock
