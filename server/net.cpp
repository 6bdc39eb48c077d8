#include "net.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace sv::local::net {

#ifdef _WIN32

void start() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

void close_socket(Socket s) { closesocket(s); }

bool set_nonblocking(Socket s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

int last_error() { return WSAGetLastError(); }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
bool address_in_use(int e) { return e == WSAEADDRINUSE || e == WSAEACCES; }

std::string error_text(int e) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(e), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (text) LocalFree(text);
    return out.empty() ? "오류 " + std::to_string(e) : out;
}

long receive(Socket s, char* buf, std::size_t size) {
    return recv(s, buf, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
}

long send_some(Socket s, const char* buf, std::size_t size) {
    return send(s, buf, static_cast<int>(size > 1 << 30 ? 1 << 30 : size), 0);
}

void end_sending(Socket s) { shutdown(s, SD_SEND); }

int poll_one(Socket s, short events, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    return WSAPoll(&p, 1, timeout_ms);
}

Waker::Waker() {
    start();
    sock_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock_ == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        connect(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !set_nonblocking(sock_)) {
        closesocket(sock_);
        sock_ = INVALID_SOCKET;
    }
}

Waker::~Waker() {
    if (sock_ != INVALID_SOCKET) closesocket(sock_);
}

bool Waker::ok() const { return sock_ != INVALID_SOCKET; }

void Waker::wake() {
    if (sock_ != INVALID_SOCKET) send(sock_, "w", 1, 0);
}

void Waker::drain() {
    char b[64];
    while (sock_ != INVALID_SOCKET && recv(sock_, b, sizeof b, 0) > 0) {
    }
}

std::filesystem::path path_of(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

#else

void start() {}

void close_socket(Socket s) { ::close(s); }

bool set_nonblocking(Socket s) {
    const int flags = fcntl(s, F_GETFL);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int last_error() { return errno; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
bool address_in_use(int e) { return e == EADDRINUSE; }
std::string error_text(int e) { return std::strerror(e); }

long receive(Socket s, char* buf, std::size_t size) { return ::recv(s, buf, size, 0); }
long send_some(Socket s, const char* buf, std::size_t size) { return ::send(s, buf, size, MSG_NOSIGNAL); }
void end_sending(Socket s) { ::shutdown(s, SHUT_WR); }

int poll_one(Socket s, short events, int timeout_ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, timeout_ms);
}

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

bool Waker::ok() const { return fd_ >= 0; }

void Waker::wake() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    const ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
}

void Waker::drain() {
    std::uint64_t count;
    while (fd_ >= 0 && ::read(fd_, &count, sizeof count) > 0) {
    }
}

std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

#endif

}  // namespace sv::local::net
