// Loopback HTTP servers for tests. Everything listens on 127.0.0.1 only, on a
// free port chosen by the system.
//
// RawServer: a TCP listener whose every connection runs a script of yours on a
// thread of its own, for answers no real server gives (late, never, trickled,
// malformed):
//
//     sv::test::RawServer srv([](sv::test::RawConn& c) {
//         c.read_head();                                   // the request's head
//         c.pause(std::chrono::milliseconds(300));
//         c.send(sv::test::response(200));
//     });
//     sv::platform::http_get(srv.url("/health"), 1.0);
//
//   RawConn offers read_head(), send(bytes), trickle(bytes, piece, gap),
//   pause(d), hold() (wait until the client gives up) and reset_on_close() (the
//   connection ends with a reset, not an orderly close). pause/hold/trickle end
//   early, returning false, when the server is being destroyed.
//   RawServer(script, false) only binds its port: connections are refused (a
//   "closed port" that nobody else can take) until listen() is called, which
//   makes a server that comes up later at a known address.
//   requests() lists the request lines seen by read_head(); connections()
//   counts accepted connections. The destructor stops the scripts and joins.
//
// HttpServer: an ordinary server of routes on a RawServer, for every system
// (cpp-httplib is a compiled library, which the Windows build has not): each
// connection carries one GET, answered by the first route whose pattern
// matches the whole path, then closed ("Connection: close"); 404 when none does.
//
//     sv::test::HttpServer srv([](sv::test::Routes& s) {
//         s.Get(R"(/status/(\d+))", [](const sv::test::Request& req, sv::test::Response& res) {
//             res.status = std::stoi(req.matches[1]);
//         });
//     });
//     srv.url("/status/204");
//
//   Response: status (200 unless set), set_content(body, type),
//   set_redirect(location, status = 302); a 1xx, 204 or 304 answer has no body.
//
// HttplibServer: a cpp-httplib server (link PkgConfig::HTTPLIB) on a thread,
// ready when the constructor returns, stopped and joined at scope exit:
//
//     sv::test::HttplibServer srv([](httplib::Server& s) {
//         s.Get("/health", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
//     });
//     srv.url("/health");
//
// Seen: a thread-safe list of texts for handlers to record what they saw.
//
// The sockets are those of sockets.hpp, so this builds with Winsock too.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sockets.hpp"

#if __has_include(<httplib.h>)
#include <httplib.h>
#define SV_TEST_HAVE_HTTPLIB 1
#endif

namespace sv::test {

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
    RawConn(sock::Handle fd, sock::Handle wake_fd, Seen& requests) : fd_(fd), wake_(wake_fd), requests_(requests) {}

    // Reads up to the blank line ending the request's head (or until the client
    // closes, the server stops or `limit` passes) and records its first line.
    std::string read_head(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string head;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(until)) break;
            char buf[4096];
            const auto n = sock::recv(fd_, buf, sizeof buf);
            if (n < 0 && (sock::would_block() || sock::interrupted())) continue;
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        requests_.add(head.substr(0, head.find("\r\n")));
        return head;
    }

    // False when the client has gone or the server is stopping. A send that
    // cannot go on waits for room or for the stop, never for ever: Wine does
    // not always end a blocked send when the peer closes with data unread.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = sock::send(fd_, bytes.data(), bytes.size());
            if (n < 0 && sock::interrupted()) continue;
            if (n < 0 && sock::would_block()) {
                if (!wait_writable()) return false;
                continue;
            }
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
        return sock::poll(&p, 1, static_cast<int>(d.count())) == 0;
    }

    // Keeps the connection open, answering nothing, until the client closes it
    // (true) or the server stops (false).
    bool hold() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (sock::poll(p, 2, -1) < 0) {
                if (sock::interrupted()) continue;
                return false;
            }
            if (p[1].revents) return false;
            char buf[4096];
            const auto n = sock::recv(fd_, buf, sizeof buf);
            if (n < 0 && (sock::would_block() || sock::interrupted())) continue;
            if (n <= 0) return true;
        }
    }

    // The connection ends with a reset (RST) when the script returns.
    void reset_on_close() { sock::reset_on_close(fd_); }

    sock::Handle fd() const { return fd_; }

private:
    // Room to send, or the peer gone (the send then says so); false when the server stops.
    bool wait_writable() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
            const int r = sock::poll(p, 2, -1);
            if (r < 0 && sock::interrupted()) continue;
            if (r < 0 || p[1].revents) return false;
            return true;
        }
    }

    bool wait_readable(std::chrono::steady_clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int r = sock::poll(p, 2, static_cast<int>(left.count()));
            if (r < 0 && sock::interrupted()) continue;
            if (r <= 0 || p[1].revents) return false;
            return true;
        }
    }

    sock::Handle fd_;
    sock::Handle wake_;
    Seen& requests_;
};

class RawServer {
public:
    using Script = std::function<void(RawConn&)>;

    explicit RawServer(Script script, bool listening = true) : script_(std::move(script)) {
        fd_ = sock::tcp();
        if (fd_ == sock::NONE) throw std::runtime_error("socket failed: " + sock::last_error_text());
        sock::reuse_address(fd_);
        port_ = sock::bind_loopback(fd_);
        if (port_ == 0) {
            const std::string why = sock::last_error_text();
            sock::close(fd_);
            throw std::runtime_error("bind failed: " + why);
        }
        if (listening) listen();
    }

    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    ~RawServer() {
        wake_.signal();  // wakes every poll on its read end for good
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(mu_);
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
        sock::close(fd_);
    }

    // Starts accepting connections (once).
    void listen() {
        if (acceptor_.joinable()) return;
        if (!sock::listen(fd_, 64)) throw std::runtime_error("listen failed: " + sock::last_error_text());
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
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.read_end(), POLLIN, 0}};
            if (sock::poll(p, 2, -1) < 0) {
                if (sock::interrupted()) continue;
                return;
            }
            if (p[1].revents) return;
            const sock::Handle c = sock::accept(fd_);
            if (c == sock::NONE) continue;
            // Every wait of a script can then be ended by the server's stop.
            sock::set_nonblocking(c);
            ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            conns_.emplace_back([this, c] {
                RawConn conn(c, wake_.read_end(), requests_);
                script_(conn);
                sock::close(c);
            });
        }
    }

    Script script_;
    sock::Wake wake_;  // also keeps the socket library started while the server lives
    sock::Handle fd_ = sock::NONE;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
    Seen requests_;
    std::atomic<int> accepted_{0};
};

// A loopback port that refuses connections for as long as it lives.
struct ClosedPort {
    RawServer bound{[](RawConn&) {}, false};
    std::string address() const { return "127.0.0.1:" + std::to_string(bound.port()); }
};

struct Request {
    std::string method;
    std::string target;   // as the request line gave it
    std::string path;     // the target without its query
    std::smatch matches;  // the route's groups, into `path`
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string location;

    void set_content(std::string b, std::string type) {
        body = std::move(b);
        content_type = std::move(type);
    }
    void set_redirect(std::string to, int code = 302) {
        location = std::move(to);
        status = code;
    }

    std::string bytes() const {
        const bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
        std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
        if (!bodiless) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (!bodiless && !content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
        if (!location.empty()) r += "Location: " + location + "\r\n";
        r += "Connection: close\r\n\r\n";
        if (!bodiless) r += body;
        return r;
    }
};

class Routes {
public:
    using Handler = std::function<void(const Request&, Response&)>;

    void Get(const std::string& pattern, Handler handler) { routes_.push_back({std::regex(pattern), std::move(handler)}); }

    // The answer to one request head.
    std::string answer(const std::string& head) const {
        Request req;
        const std::string line = head.substr(0, head.find("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        Response res;
        if (sp2 == std::string::npos) {
            res.status = 400;
            return res.bytes();
        }
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.path = req.target.substr(0, req.target.find('?'));
        if (req.method != "GET") {
            res.status = 405;
            return res.bytes();
        }
        for (const auto& [pattern, handler] : routes_) {
            if (std::regex_match(req.path, req.matches, pattern)) {
                handler(req, res);
                return res.bytes();
            }
        }
        res.status = 404;
        return res.bytes();
    }

private:
    std::vector<std::pair<std::regex, Handler>> routes_;
};

class HttpServer {
public:
    explicit HttpServer(const std::function<void(Routes&)>& routes)
        : routes_([&routes] {
              Routes r;
              routes(r);
              return r;
          }()),
          raw_([this](RawConn& c) {
              const std::string head = c.read_head();
              if (head.find("\r\n\r\n") == std::string::npos) return;
              c.send(routes_.answer(head));
          }) {}

    int port() const { return raw_.port(); }
    std::string base() const { return raw_.base(); }
    std::string url(const std::string& path = "") const { return raw_.url(path); }
    std::vector<std::string> requests() const { return raw_.requests(); }

private:
    const Routes routes_;  // before raw_: its connections use the routes
    RawServer raw_;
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
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

}  // namespace sv::test
