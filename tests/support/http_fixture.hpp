// Loopback HTTP servers for tests. Everything listens on 127.0.0.1 only, on a
// free port chosen by the system.
//
// RawServer: a TCP listener whose every connection runs a script of yours on a
// thread of its own, for answers no real server gives (late, never, trickled,
// malformed):
//
//     sv_test::RawServer srv([](sv_test::RawConn& c) {
//         c.read_head();                                   // the request's head
//         c.pause(std::chrono::milliseconds(300));
//         c.send(sv_test::response(200));
//     });
//     sv_platform::http_get(srv.url("/health"), 1.0);
//
//   RawConn offers read_head(), send(bytes), trickle(bytes, piece, gap),
//   pause(d) and hold() (wait until the client gives up). pause/hold/trickle end
//   early, returning false, when the server is being destroyed.
//   RawServer(script, false) only binds its port: connections are refused (a
//   "closed port" that nobody else can take) until listen() is called, which
//   makes a server that comes up later at a known address.
//   requests() lists the request lines seen by read_head(); connections()
//   counts accepted connections. The destructor stops the scripts and joins.
//
// HttplibServer: a cpp-httplib server (link PkgConfig::HTTPLIB) on a thread,
// ready when the constructor returns, stopped and joined at scope exit:
//
//     sv_test::HttplibServer srv([](httplib::Server& s) {
//         s.Get("/health", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
//     });
//     srv.url("/health");
//
// Seen: a thread-safe list of texts for handlers to record what they saw.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if __has_include(<httplib.h>)
#include <httplib.h>
#define SV_TEST_HAVE_HTTPLIB 1
#endif

namespace sv_test {

// A complete HTTP/1.1 response that closes the connection.
inline std::string response(int status, std::string_view extra_headers = "", std::string_view body = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "Connection: close\r\n";
    r += extra_headers;  // each line ending in "\r\n"
    r += "\r\n";
    r += body;
    return r;
}

class Seen {
public:
    void add(std::string s) {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(std::move(s));
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> items_;
};

class RawServer;

class RawConn {
public:
    RawConn(int fd, int wake_fd, Seen& requests) : fd_(fd), wake_(wake_fd), requests_(requests) {}

    // Reads up to the blank line ending the request's head (or until the client
    // closes, the server stops or `limit` passes) and records its first line.
    std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string head;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(until)) break;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        requests_.add(head.substr(0, head.find("\r\n")));
        return head;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends `bytes` in pieces of `piece` bytes with `gap` before each later piece.
    bool trickle(std::string_view bytes, std::size_t piece, std::chrono::milliseconds gap) {
        bool first = true;
        while (!bytes.empty()) {
            if (!first && !pause(gap)) return false;
            first = false;
            const std::size_t k = std::min(piece, bytes.size());
            if (!send(bytes.substr(0, k))) return false;
            bytes.remove_prefix(k);
        }
        return true;
    }

    // Sleeps; false when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        pollfd p{wake_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
    }

    // Keeps the connection open, answering nothing, until the client closes it
    // (true) or the server stops (false).
    bool hold() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (p[1].revents) return false;
            char buf[4096];
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
        }
    }

    int fd() const { return fd_; }

private:
    bool wait_readable(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int r = ::poll(p, 2, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || p[1].revents) return false;
            return true;
        }
    }

    int fd_;
    int wake_;
    Seen& requests_;
};

class RawServer {
public:
    using Script = std::function<void(RawConn&)>;

    explicit RawServer(Script script, bool listening = true) : script_(std::move(script)) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        wake_r_ = p[0];
        wake_w_ = p[1];
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
        port_ = ntohs(a.sin_port);
        if (listening) listen();
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    ~RawServer() {
        const char b = 1;
        (void)!::write(wake_w_, &b, 1);  // wakes every poll on wake_r_ for good
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
        ::close(fd_);
        ::close(wake_r_);
        ::close(wake_w_);
    }

    // Starts accepting connections (once).
    void listen() {
        if (acceptor_.joinable()) return;
        if (::listen(fd_, 64) != 0) throw std::runtime_error("listen failed");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "") const { return base() + path; }
    std::vector<std::string> requests() const { return requests_.all(); }
    int connections() const { return accepted_.load(); }

private:
    void accept_loop() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            conns_.emplace_back([this, c] {
                RawConn conn(c, wake_r_, requests_);
                script_(conn);
                ::close(c);
            });
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    int wake_r_ = -1, wake_w_ = -1;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
    Seen requests_;
    std::atomic<int> accepted_{0};
};

#ifdef SV_TEST_HAVE_HTTPLIB
class HttplibServer {
public:
    explicit HttplibServer(const std::function<void(httplib::Server&)>& routes) {
        routes(srv_);
        port_ = srv_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a test server on 127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        wait_until_ready();
    }
    HttplibServer(const HttplibServer&) = delete;
    HttplibServer& operator=(const HttplibServer&) = delete;
    ~HttplibServer() {
        srv_.stop();
        thread_.join();
    }

    // The port is listening from bind on; this waits for the accept loop, which
    // stop() needs to be running.
    void wait_until_ready() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!srv_.is_running()) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("test server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "") const { return base() + path; }
    httplib::Server& server() { return srv_; }

private:
    httplib::Server srv_;
    int port_ = 0;
    std::thread thread_;
};
#endif

}  // namespace sv_test
