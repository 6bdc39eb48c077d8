#include "gate.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef _WIN32
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "net.hpp"
#include "util.hpp"

namespace sv::local {

namespace {

using Clock = std::chrono::steady_clock;

// One client connection and the bytes received on it that no request has used yet.
struct Conn {
    explicit Conn(net::Socket fd_, std::atomic<std::size_t>& held_) : fd(fd_), held(held_) { ++held; }
    ~Conn() {
        net::close_socket(fd);
        --held;
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    net::Socket fd;
    std::atomic<std::size_t>& held;
    std::string peer, local;
    int peer_port = 0, local_port = 0;
    std::string buf;
    std::size_t scanned = 0;      // the end of the head is not before this offset (less 3)
    std::size_t request_end = 0;  // the length of the complete request at the front of buf
    int served = 0;
    std::uint64_t seq = 0;
    Clock::time_point deadline;
};

using ConnPtr = std::unique_ptr<Conn>;

void address_of(const sockaddr_storage& ss, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    ip = text;
}

// What the gate makes of the bytes received so far.
struct Framing {
    enum Kind { incomplete, complete, refused } kind = incomplete;
    std::size_t length = 0;  // complete: head and body
    int status = 0;          // refused
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Only the framing is read here (where the head ends, how long the body is); the
// HTTP library parses the request itself. A body is accepted only with a length
// given up front, so that a worker never waits for one.
Framing frame(Conn& c, const GateLimits& lim) {
    const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
    const std::size_t end = c.buf.find("\r\n\r\n", from);
    if (end == std::string::npos) {
        c.scanned = c.buf.size();
        if (c.buf.size() > lim.head_max) return {Framing::refused, 0, 431};
        return {};
    }
    const std::size_t head_len = end + 4;
    if (head_len > lim.head_max) return {Framing::refused, 0, 431};

    const std::string_view head(c.buf.data(), end + 2);
    // A line broken by a lone CR or LF could be read as two by the parser behind
    // the gate, and its framing would then not be the one checked here.
    for (std::size_t i = 0; i < head.size(); ++i) {
        const bool cr = head[i] == '\r', lf = head[i] == '\n';
        if ((cr && (i + 1 >= head.size() || head[i + 1] != '\n')) || (lf && (i == 0 || head[i - 1] != '\r'))) {
            return {Framing::refused, 0, 400};
        }
    }
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::string_view method = request_line.substr(0, request_line.find(' '));
    std::optional<std::size_t> length;
    bool chunked = false;
    for (std::size_t pos = line_end + 2; pos < head.size(); pos = line_end + 2) {
        line_end = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, line_end - pos);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (same_name(name, "Transfer-Encoding")) chunked = true;
        if (!same_name(name, "Content-Length")) continue;
        if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string_view::npos) {
            return {Framing::refused, 0, 400};
        }
        const std::size_t n = std::stoull(std::string(value));
        if (length && *length != n) return {Framing::refused, 0, 400};
        length = n;
    }
    const bool needs_length = method == "POST" || method == "PUT" || method == "PATCH";
    if (chunked || (needs_length && !length)) return {Framing::refused, 0, 411};
    if (length && *length > lim.body_max) return {Framing::refused, 0, 413};
    const std::size_t total = head_len + length.value_or(0);
    if (c.buf.size() < total) return {};
    return {Framing::complete, total, 0};
}

// Waits for `events` on `fd` until `deadline`.
bool wait_for(net::Socket fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int r = net::poll_one(fd, events, left > 0 ? static_cast<int>(left) : 0);
        if (r > 0) return true;
        if (r == 0 || !net::interrupted(net::last_error())) return false;
    }
}

// A request as a worker sees it: the bytes the gate collected first, then the
// socket, every wait bounded by one deadline.
class ConnStream final : public httplib::Stream {
public:
    ConnStream(Conn& c, std::chrono::milliseconds timeout) : c_(c), deadline_(Clock::now() + timeout) {}

    bool is_readable() const override { return pos_ < c_.buf.size() || wait_for(c_.fd, POLLIN, deadline_); }
    bool is_writable() const override { return wait_for(c_.fd, POLLOUT, deadline_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ >= c_.buf.size()) {
            const ssize_t got = fill();
            if (got <= 0) return got;
        }
        const std::size_t n = std::min(size, c_.buf.size() - pos_);
        std::memcpy(ptr, c_.buf.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            const long n = net::send_some(c_.fd, ptr, size);
            if (n >= 0) return n;
            const int e = net::last_error();
            if (net::interrupted(e)) continue;
            if (!net::would_block(e) || !wait_for(c_.fd, POLLOUT, deadline_)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer;
        port = c_.peer_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local;
        port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

    std::size_t consumed() const { return pos_; }

private:
    // Bytes from the socket onto the buffer: 1 when some came, 0 at its end, -1 otherwise.
    ssize_t fill() {
        char tmp[4096];
        for (;;) {
            if (!wait_for(c_.fd, POLLIN, deadline_)) return -1;
            const long n = net::receive(c_.fd, tmp, sizeof tmp);
            if (n > 0) {
                c_.buf.append(tmp, static_cast<std::size_t>(n));
                return 1;
            }
            if (n == 0) return 0;
            const int e = net::last_error();
            if (!net::interrupted(e) && !net::would_block(e)) return -1;
        }
    }

    Conn& c_;
    Clock::time_point deadline_;
    std::size_t pos_ = 0;
};

// The library hands each accepted connection to its task queue; the gate takes it
// at once, so the accepting thread runs the task itself.
class InlineTasks final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

const char* reason_of(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        default: return "Request Header Fields Too Large";
    }
}

const char* text_of(int status) {
    switch (status) {
        case 400: return "요청의 형식이 올바르지 않습니다.";
        case 408: return "요청을 제때 다 받지 못해 연결을 끊었습니다.";
        case 411: return "요청 본문의 길이(Content-Length)를 알려 주어야 합니다.";
        case 413: return "요청 본문이 너무 큽니다.";
        default: return "요청 머리글이 너무 깁니다.";
    }
}

std::size_t total_from_file_limit() {
#ifdef _WIN32
    // Sockets are no files there and have no such limit; the largest total.
    return 4096;
#else
    rlimit rl{};
    std::size_t soft = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        soft = rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
    }
    // Room for the store, the log and the admission margin below.
    return std::clamp<std::size_t>(soft > 256 ? soft - 192 : soft / 4, 16, 4096);
#endif
}

// Connections admitted beyond the total before the gate thread has pushed out the
// oldest: a burst of connections must not run the process out of open files.
constexpr std::size_t ADMISSION_MARGIN = 64;

constexpr std::uint64_t WAKE = 0;

// Which waiting sockets have something to read (or were closed): epoll, or
// WSAPoll over the set of them on Windows. Each socket carries a tag.
class Poller {
public:
    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
#ifdef _WIN32
    bool open() { return true; }
    void close() {
        fds_.clear();
        tags_.clear();
        index_.clear();
    }
    bool add(net::Socket s, std::uint64_t tag) {
        if (index_.count(s)) return false;
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLRDNORM;
        index_[s] = fds_.size();
        fds_.push_back(p);
        tags_.push_back(tag);
        return true;
    }
    void remove(net::Socket s) {
        auto it = index_.find(s);
        if (it == index_.end()) return;
        const std::size_t i = it->second, last = fds_.size() - 1;
        index_.erase(it);
        if (i != last) {
            fds_[i] = fds_[last];
            tags_[i] = tags_[last];
            index_[fds_[i].fd] = i;
        }
        fds_.pop_back();
        tags_.pop_back();
    }
    void wait(int ms, std::vector<std::uint64_t>& ready) {
        ready.clear();
        if (fds_.empty()) {
            Sleep(static_cast<DWORD>(ms));
            return;
        }
        if (WSAPoll(fds_.data(), static_cast<ULONG>(fds_.size()), ms) <= 0) return;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i].revents) ready.push_back(tags_[i]);
        }
    }

private:
    std::vector<WSAPOLLFD> fds_;
    std::vector<std::uint64_t> tags_;
    std::unordered_map<net::Socket, std::size_t> index_;
#else
    ~Poller() { close(); }
    bool open() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        return ep_ >= 0;
    }
    void close() {
        if (ep_ >= 0) ::close(ep_);
        ep_ = -1;
    }
    bool add(net::Socket s, std::uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = tag;
        return epoll_ctl(ep_, EPOLL_CTL_ADD, s, &ev) == 0;
    }
    void remove(net::Socket s) { epoll_ctl(ep_, EPOLL_CTL_DEL, s, nullptr); }
    void wait(int ms, std::vector<std::uint64_t>& ready) {
        ready.clear();
        epoll_event events[256];
        const int n = epoll_wait(ep_, events, 256, ms);
        for (int i = 0; i < n; ++i) ready.push_back(events[i].data.u64);
    }

private:
    int ep_ = -1;
#endif
};

}  // namespace

class GatedServer::Gate {
public:
    Gate(GatedServer& server, GateLimits limits) : server_(server), lim_(limits) {
        if (lim_.total == 0) lim_.total = total_from_file_limit();
        lim_.waiting_per_peer = std::clamp<std::size_t>(lim_.waiting_per_peer, 1, lim_.total);
        lim_.workers = std::max<std::size_t>(lim_.workers, 1);
    }
    ~Gate() { stop(); }

    void set_refusal_headers(httplib::Headers h) { refusal_headers_ = std::move(h); }

    void start() {
        if (!poller_.open() || !waker_.ok() || !poller_.add(waker_.handle(), WAKE)) {
            const int e = net::last_error();
            throw Failure("연결을 받을 준비를 하지 못했습니다: " + net::error_text(e));
        }
        gate_thread_ = std::thread([this] { loop(); });
        for (std::size_t i = 0; i < lim_.workers; ++i) workers_.emplace_back([this] { work(); });
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopping_ && !gate_thread_.joinable() && workers_.empty()) return;
            stopping_ = true;
        }
        wake();
        ready_cv_.notify_all();
        if (gate_thread_.joinable()) gate_thread_.join();
        for (auto& t : workers_) t.join();
        workers_.clear();
        std::lock_guard lock(mu_);
        inbox_.clear();
        ready_.clear();
        poller_.close();
    }

    // On the accepting thread.
    void admit(net::Socket fd) {
        if (stopping_ || held_ >= lim_.total + ADMISSION_MARGIN) {
            net::close_socket(fd);
            return;
        }
        auto c = std::make_unique<Conn>(fd, held_);
        net::set_nonblocking(fd);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
        address_of(ss, c->peer, c->peer_port);
        len = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) address_of(ss, c->local, c->local_port);
        hand_in(std::move(c));
    }

private:
    void wake() { waker_.wake(); }

    // To the gate thread: a new connection or one that has had its answer.
    void hand_in(ConnPtr c) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            inbox_.push_back(std::move(c));
        }
        wake();
    }

    // ------------------------------------------------------------ the gate thread

    void loop() {
        std::vector<std::uint64_t> events;
        while (!stopping_) {
            poller_.wait(wait_ms(), events);
            std::vector<ConnPtr> arrived;
            {
                std::lock_guard lock(mu_);
                arrived.swap(inbox_);
            }
            for (auto& c : arrived) place(std::move(c));
            for (const std::uint64_t tag : events) {
                if (tag == WAKE) {
                    waker_.drain();
                } else {
                    on_readable(tag);
                }
            }
            expire();
        }
        by_peer_.clear();
        waiting_.clear();
    }

    int wait_ms() const {
        if (waiting_.empty()) return 1000;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.begin()->second->deadline - Clock::now())
                .count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
    }

    // A connection starts (again) to wait for a whole request.
    void place(ConnPtr c) {
        // All deadlines are the same span from placing, so the order of placing is
        // the order of deadlines.
        c->seq = ++seq_;
        c->deadline = Clock::now() + lim_.request_deadline;
        if (!c->buf.empty() && settle(c)) return;  // a pipelined request was already here

        if (!poller_.add(c->fd, c->seq)) return;
        const std::string peer = c->peer;
        const std::uint64_t seq = c->seq;
        auto& mine = by_peer_[peer];
        mine.insert(seq);
        waiting_.emplace(seq, std::move(c));

        while (mine.size() > lim_.waiting_per_peer) drop(*mine.begin());
        while (held_ > lim_.total && !by_peer_.empty()) {
            auto most = std::max_element(by_peer_.begin(), by_peer_.end(), [](const auto& a, const auto& b) {
                return a.second.size() < b.second.size() ||
                       (a.second.size() == b.second.size() && *a.second.begin() > *b.second.begin());
            });
            drop(*most->second.begin());
        }
    }

    // Takes a waiting connection out of the gate.
    ConnPtr take(std::uint64_t seq) {
        auto it = waiting_.find(seq);
        if (it == waiting_.end()) return nullptr;
        ConnPtr c = std::move(it->second);
        waiting_.erase(it);
        auto peer = by_peer_.find(c->peer);
        peer->second.erase(seq);
        if (peer->second.empty()) by_peer_.erase(peer);
        poller_.remove(c->fd);
        return c;
    }

    void drop(std::uint64_t seq) { take(seq); }

    void on_readable(std::uint64_t seq) {
        auto it = waiting_.find(seq);
        if (it == waiting_.end()) return;  // pushed out earlier in this round
        Conn& c = *it->second;
        bool ended = false;
        char tmp[16 * 1024];
        while (c.buf.size() <= lim_.head_max + lim_.body_max) {
            const long n = net::receive(c.fd, tmp, sizeof tmp);
            if (n > 0) {
                c.buf.append(tmp, static_cast<std::size_t>(n));
                continue;
            }
            const int e = n < 0 ? net::last_error() : 0;
            if (n < 0 && net::interrupted(e)) continue;
            ended = n == 0 || !net::would_block(e);
            break;
        }
        const Framing f = frame(c, lim_);
        // A client that half-closed after a whole request still gets its answer.
        if (f.kind == Framing::incomplete && !ended) return;
        leave(take(seq), f);
    }

    // True when the connection has left the gate: to a worker with a whole request,
    // or closed after a refusal.
    bool settle(ConnPtr& c) {
        const Framing f = frame(*c, lim_);
        if (f.kind == Framing::incomplete) return false;
        leave(std::move(c), f);
        return true;
    }

    // Out of the gate: a whole request to a worker, a refusal, or (incomplete) closed.
    void leave(ConnPtr c, const Framing& f) {
        if (f.kind == Framing::refused) refuse(*c, f.status);
        if (f.kind != Framing::complete) return;
        c->request_end = f.length;
        {
            std::lock_guard lock(mu_);
            ready_.push_back(std::move(c));
        }
        ready_cv_.notify_one();
    }

    void expire() {
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.begin()->second->deadline <= now) {
            ConnPtr c = take(waiting_.begin()->first);
            // Silence for an idle connection; a part-sent request is told why.
            if (!c->buf.empty()) refuse(*c, 408);
        }
    }

    // A short answer of the gate's own before the connection is closed; a client
    // that does not read it loses it.
    void refuse(Conn& c, int status) const {
        const std::string text = text_of(status);
        std::string out =
            "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n";
        for (const auto& [k, v] : refusal_headers_) out += k + ": " + v + "\r\n";
        out += "\r\n" + text;
        // The socket does not block while it waits in the gate.
        (void)net::send_some(c.fd, out.data(), out.size());
        net::end_sending(c.fd);
    }

    // ------------------------------------------------------------ workers

    void work() {
        for (;;) {
            ConnPtr c;
            {
                std::unique_lock lock(mu_);
                ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
                if (stopping_) return;
                c = std::move(ready_.front());
                ready_.pop_front();
            }
            try {
                serve(std::move(c));
            } catch (...) {
                // The connection is closed with whatever was thrown; the worker goes on.
            }
        }
    }

    void serve(ConnPtr c) {
        ConnStream strm(*c, lim_.io_timeout);
        const bool last = ++c->served >= lim_.requests_per_connection || stopping_;
        bool closed = false;
        const bool ok = server_.answer(strm, last, closed);
        // A request the library did not read to its end (one refused before its
        // body, say) leaves bytes that are no request: the connection ends.
        if (!ok || closed || last || stopping_ || strm.consumed() != c->request_end) return;
        c->buf.erase(0, c->request_end);
        c->scanned = 0;
        c->request_end = 0;
        hand_in(std::move(c));
    }

    GatedServer& server_;
    GateLimits lim_;
    httplib::Headers refusal_headers_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> stopping_{false};

    Poller poller_;
    net::Waker waker_;
    std::thread gate_thread_;
    std::vector<std::thread> workers_;

    std::mutex mu_;  // inbox_, ready_, and stopping_ as the workers wait for it
    std::condition_variable ready_cv_;
    std::vector<ConnPtr> inbox_;
    std::deque<ConnPtr> ready_;

    // The gate thread's own.
    std::uint64_t seq_ = 0;
    std::map<std::uint64_t, ConnPtr> waiting_;
    std::unordered_map<std::string, std::set<std::uint64_t>> by_peer_;
};

GatedServer::GatedServer(GateLimits limits) : gate_(std::make_unique<Gate>(*this, limits)) {
    new_task_queue = [] { return new InlineTasks; };
}

GatedServer::~GatedServer() { gate_->stop(); }

void GatedServer::set_refusal_headers(httplib::Headers headers) { gate_->set_refusal_headers(std::move(headers)); }

void GatedServer::open_gate() {
    // The library listens with a backlog of a few connections; a burst of
    // connections would then wait for the client's next try (a second or more).
    ::listen(svr_sock_, SOMAXCONN);
    gate_->start();
}

bool GatedServer::run() {
    const bool ok = listen_after_bind();
    gate_->stop();
    return ok;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
    gate_->admit(sock);
    return true;
}

bool GatedServer::answer(httplib::Stream& strm, bool close_connection, bool& connection_closed) {
    return process_request(strm, close_connection, connection_closed, nullptr);
}

}  // namespace sv::local
