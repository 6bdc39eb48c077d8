// What differs between the systems under the server: sockets (BSD or Winsock),
// waiting on them, waking a waiting thread, and file names (UTF-8 bytes, or
// UTF-16 on Windows). Everything above these helpers is the same code.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace sv::local::net {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
#endif

// Winsock wants to be started once in the process; nothing elsewhere.
void start();

void close_socket(Socket s);
bool set_nonblocking(Socket s);
// The error of the last failed socket call (errno, or WSAGetLastError()).
int last_error();
bool would_block(int error);
bool interrupted(int error);
bool address_in_use(int error);
std::string error_text(int error);

// Received bytes; 0 at the end of the stream, -1 on an error (see last_error).
long receive(Socket s, char* buf, std::size_t size);
// Sent bytes (never raising SIGPIPE), -1 on an error.
long send_some(Socket s, const char* buf, std::size_t size);
// No more sending: the peer reads the end of the stream after what was sent.
void end_sending(Socket s);

// Waits for POLLIN or POLLOUT on one socket: >0 ready, 0 timed out, <0 an error.
int poll_one(Socket s, short events, int timeout_ms);

// Wakes a thread that waits on sockets: wake() makes `handle()` readable
// until drain().
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool ok() const;
    void wake();
    void drain();
#ifdef _WIN32
    Socket handle() const { return sock_; }

private:
    Socket sock_ = NO_SOCKET;  // a UDP socket on 127.0.0.1 that sends to itself
#else
    int handle() const { return fd_; }

private:
    int fd_ = -1;  // an eventfd
#endif
};

// A file name as given in UTF-8, and back.
std::filesystem::path path_of(const std::string& utf8);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace sv::local::net
