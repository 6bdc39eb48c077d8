// One HTTP GET over libsoup 3: the client of the desktop module, whose process
// WebKitGTK has already filled with libsoup, GLib and GIO, so the GET costs no
// library of its own (libcurl's stack would be ~5 MiB resident there). The
// console and service roles keep the libcurl client (http.cpp): libsoup would
// bring GLib's type system and main loop into programs that have neither.
//
// It keeps every behaviour of the libcurl client, and the same tests hold it to
// them:
// - No proxy, whatever the environment says; TLS verified (GIO's system
//   certificates); interim (1xx) answers skipped; at most 10 redirects, followed
//   here, to http(s) addresses only; the final answer's body never read.
// - Per-wait time-outs: the connecting of each hop (look-up, TCP, TLS) within
//   the limit, then no wait for any part of the answer longer than the limit,
//   and the whole call within five limits. libsoup's own time-out is per socket
//   operation, in whole seconds, with any byte as progress, so the waits are
//   timed here instead: the call runs a main context of its own, which it
//   iterates itself, each wait ending within a millisecond of its limit.
// - While a head is awaited, progress is a complete header line, as with
//   curl's header callback: a server trickling a byte at a time gains nothing.
//   libsoup tells only of whole heads, so the bytes are seen where they arrive:
//   before libsoup may read the socket (each turn of the loop, and once the
//   request is out, since libsoup reads on at once), every new byte is peeked
//   at (MSG_PEEK, nothing taken), its place in the stream known from the
//   kernel's count of bytes received. Over plain HTTP that also tells a head
//   cut off by the server's close, which libsoup takes as complete, from a
//   whole one. Over TLS the lines cannot be seen: every received byte is
//   progress and libsoup's reading of the head stands. Bytes that arrive in
//   the moment between a look and libsoup's read are taken unseen: they count
//   as progress, and libsoup's reading of that head stands. So the watch errs
//   only towards leniency, never towards a false failure.
#include "http.hpp"

#include <libsoup/soup.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_common.hpp"

namespace sv::platform {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct UriUnref {
    void operator()(GUri* u) const {
        if (u) g_uri_unref(u);
    }
};
using Uri = std::unique_ptr<GUri, UriUnref>;

constexpr int MAX_REDIRECTS = 10;
constexpr auto URI_FLAGS = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

// Only absolute http(s) addresses with a host.
bool usable(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
           host && *host;
}

Uri parse_address(const std::string& url) {
    if (url.empty() || url.find('\0') != std::string::npos || !http_detail::names_a_host(url)) return nullptr;
    Uri uri(g_uri_parse(url.c_str(), URI_FLAGS, nullptr));
    return uri && usable(uri.get()) ? std::move(uri) : nullptr;
}

// TCP states in which the peer's FIN has arrived (the kernel's numbering,
// which <linux/tcp.h> does not spell): the FIN counts as one byte received.
bool fin_received(unsigned state) {
    constexpr unsigned TIME_WAIT = 6, CLOSE_WAIT = 8, LAST_ACK = 9, CLOSING = 11;
    return state == TIME_WAIT || state == CLOSE_WAIT || state == LAST_ACK || state == CLOSING;
}

// Payload bytes this socket has received so far.
bool bytes_received(int fd, std::uint64_t& out) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return false;
    out = info.tcpi_bytes_received;
    if (fin_received(info.tcpi_state) && out > 0) --out;
    return true;
}

// What one connection brings, looked at before libsoup reads it.
class Watch {
public:
    void attach(GSocket* socket, bool tls) {
        *this = Watch();
        socket_.reset(G_SOCKET(g_object_ref(socket)));
        tls_ = tls;
    }

    // Looks at what arrived since the last look; true when that is progress.
    bool look() {
        if (!socket_ || g_socket_is_closed(socket_.get())) return false;
        const int fd = g_socket_get_fd(socket_.get());
        std::uint64_t received = 0;
        int unread = 0;
        if (!snapshot(fd, received, unread)) return false;
        const bool more = received > received_;
        received_ = received;
        if (tls_) return more;

        const std::uint64_t taken = received - static_cast<std::uint64_t>(unread);
        bool progress = false;
        if (taken > seen_) {
            // libsoup took bytes that arrived after the last look (in the
            // moment between it and libsoup's read), so what they held is
            // lost. They came just after bytes that were seen: they count as
            // progress, the reading goes on inside some line after them, and
            // whether the head ended among them is left to libsoup.
            unsure_ = true;
            seen_ = taken;
            first_line_ = false;
            line_length_ = 1;
            last_ = 0;
            progress = true;
        }
        if (unread == 0 || received <= seen_) return progress;
        const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(unread), buffer_.size());
        const ssize_t n = recv(fd, buffer_.data(), want, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == ECONNRESET || errno == EPIPE) reset_ = true;
            return progress;
        }
        const std::size_t skip = static_cast<std::size_t>(seen_ - taken);
        if (static_cast<std::size_t>(n) <= skip) return progress;
        seen_ = taken + static_cast<std::uint64_t>(n);
        return feed(std::string_view(buffer_.data() + skip, static_cast<std::size_t>(n) - skip)) || progress;
    }

    // The socket whose bytes are looked at, or -1 (none yet, closed, or TLS).
    int fd() const {
        if (tls_ || !socket_ || g_socket_is_closed(socket_.get())) return -1;
        return g_socket_get_fd(socket_.get());
    }

    bool received_any() const { return received_ > 0; }
    // A reset that a look took from the socket (libsoup then reads an end instead).
    bool reset_seen() const { return reset_; }
    // The head of the answer ended with its blank line, or that cannot be told.
    bool head_complete() const { return tls_ || unsure_ || past_head_; }

private:
    // The count received and the count unread, taken together.
    static bool snapshot(int fd, std::uint64_t& received, int& unread) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::uint64_t before = 0, after = 0;
            if (!bytes_received(fd, before) || ioctl(fd, FIONREAD, &unread) != 0 || !bytes_received(fd, after))
                return false;
            if (before == after) {
                received = after;
                return true;
            }
        }
        return false;  // bytes keep arriving: the next look sees them
    }

    // The answer's bytes in order: heads (interim ones, then the final one)
    // line by line, then the body. Complete lines of a head are progress, and
    // so is any byte of the body (a redirect's, which is read through).
    bool feed(std::string_view bytes) {
        bool progress = false;
        for (const char c : bytes) {
            if (past_head_) return true;
            if (c == '\n') {
                progress = true;
                const bool blank = line_length_ == 0 || (line_length_ == 1 && last_ == '\r');
                if (blank && !first_line_) {
                    const bool interim = status_ >= 100 && status_ < 200;
                    past_head_ = !interim;
                    first_line_ = true;
                    status_ = 0;
                    first_.clear();
                } else if (!blank && first_line_) {
                    status_ = http_detail::parse_status_line(first_);
                    first_line_ = false;
                }
                line_length_ = 0;
            } else {
                if (first_line_ && first_.size() < 32) first_ += c;
                ++line_length_;
            }
            last_ = c;
        }
        return progress;
    }

    Ref<GSocket> socket_;
    bool tls_ = false;
    bool unsure_ = false;       // bytes were read that were never looked at
    bool reset_ = false;
    std::uint64_t received_ = 0;
    std::uint64_t seen_ = 0;    // stream offset up to which bytes were looked at
    std::array<char, 65536> buffer_{};
    // The reading of the answer so far.
    bool past_head_ = false;
    bool first_line_ = true;
    std::string first_;
    std::size_t line_length_ = 0;
    char last_ = 0;
    long status_ = 0;
};

// One call: a main context, a session and a message per hop. Lives on the
// heap so that a libsoup operation that would not end after cancellation (it
// always does) could never call into freed memory: the call is then left
// allocated.
class Get {
public:
    explicit Get(double limit)
        : limit_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit))) {}

    HttpOutcome run(Uri first) {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        g_main_context_acquire(ctx_);
        // Bound to this thread's context from here on.
        session_.reset(soup_session_new());
        // Never a proxy: the addresses are this PC or the clinic's LAN.
        soup_session_set_proxy_resolver(session_.get(), nullptr);
        // The body is never read, so nothing to decode: no Accept-Encoding either.
        soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
        cancel_.reset(g_cancellable_new());
        end_ = Clock::now() + 5 * limit_;
        send(std::move(first));
        while (!outcome_ || busy_) {
            iterate();
            if (timed_out_ && Clock::now() > grace_end_) break;
        }
        const HttpOutcome out = outcome_.value_or(HttpOutcome{0, HttpFailure::timeout});
        drop_message();
        body_.reset();
        session_.reset();
        // What the session leaves behind (closing its connections) ends here.
        for (int i = 0; i < 100 && g_main_context_pending(ctx_); ++i) g_main_context_iteration(ctx_, FALSE);
        g_main_context_release(ctx_);
        g_main_context_pop_thread_default(ctx_);
        return out;
    }

    // After run: freed, unless an operation is still under way.
    void release() {
        if (busy_) return;
        g_main_context_unref(ctx_);
        delete this;
    }

private:
    void send(Uri uri) {
        drop_message();
        const bool tls = g_ascii_strcasecmp(g_uri_get_scheme(uri.get()), "https") == 0;
        msg_.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
        // A connection of its own per hop, closed after it: the bytes looked at
        // are this answer's from the first on.
        soup_message_set_flags(msg_.get(), static_cast<SoupMessageFlags>(SOUP_MESSAGE_NO_REDIRECT |
                                                                          SOUP_MESSAGE_NEW_CONNECTION));
        if (!tls) soup_message_headers_replace(soup_message_get_request_headers(msg_.get()), "Connection", "close");
        tls_ = tls;
        watch_ = std::make_unique<Watch>();
        connecting_ = true;
        wait_from_ = Clock::now();
        g_signal_connect(msg_.get(), "network-event", G_CALLBACK(on_network_event), this);
        g_signal_connect(msg_.get(), "wrote-headers", G_CALLBACK(on_wrote_headers), this);
        g_signal_connect(msg_.get(), "wrote-body", G_CALLBACK(on_wrote_body), this);
        g_signal_connect(msg_.get(), "got-informational", G_CALLBACK(on_progress), this);
        busy_ = true;
        soup_session_send_async(session_.get(), msg_.get(), G_PRIORITY_DEFAULT, cancel_.get(), on_sent, this);
    }

    void drop_message() {
        if (msg_) g_signal_handlers_disconnect_by_data(msg_.get(), this);
        msg_.reset();
    }

    Clock::time_point deadline() const {
        if (timed_out_) return grace_end_;
        return std::min(end_, wait_from_ + limit_);
    }

    void progress() {
        if (!connecting_) wait_from_ = Clock::now();
    }

    void connected() {
        connecting_ = false;
        wait_from_ = Clock::now();
    }

    // One turn of the context, with the socket looked at between the poll and
    // the dispatch, where libsoup reads it.
    void iterate() {
        gint priority = 0;
        g_main_context_prepare(ctx_, &priority);
        gint timeout = -1;
        int n = 0;
        while ((n = g_main_context_query(ctx_, priority, &timeout, fds_.data(), static_cast<gint>(fds_.size()))) >
               static_cast<int>(fds_.size()))
            fds_.resize(static_cast<std::size_t>(n));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count() + 1;
        const gint wait = static_cast<gint>(std::clamp<long long>(left, 0, 60000));
        g_poll(fds_.data(), static_cast<guint>(n), timeout < 0 ? wait : std::min(timeout, wait));
        if (watch_ && watch_->look()) progress();
        if (g_main_context_check(ctx_, priority, fds_.data(), n)) g_main_context_dispatch(ctx_);
        if (!timed_out_ && Clock::now() >= deadline()) {
            timed_out_ = true;
            grace_end_ = Clock::now() + std::chrono::seconds(2);
            g_cancellable_cancel(cancel_.get());
        }
    }

    void finish(HttpOutcome out) {
        if (!outcome_) outcome_ = out;
    }
    void fail(HttpFailure kind) { finish({0, timed_out_ ? HttpFailure::timeout : kind}); }

    HttpFailure kind_of(const GError* e) const {
        if (timed_out_) return HttpFailure::timeout;
        if (watch_->reset_seen()) return HttpFailure::dropped;
        if (e->domain == G_IO_ERROR) {
            switch (e->code) {
                case G_IO_ERROR_CONNECTION_REFUSED:
                case G_IO_ERROR_HOST_UNREACHABLE:
                case G_IO_ERROR_NETWORK_UNREACHABLE: return HttpFailure::refused;
                case G_IO_ERROR_TIMED_OUT: return HttpFailure::timeout;
                case G_IO_ERROR_HOST_NOT_FOUND: return HttpFailure::no_host;
                case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE, its other name
                case G_IO_ERROR_NOT_CONNECTED: return HttpFailure::dropped;
                // The connection ended (in order) before the head did.
                case G_IO_ERROR_PARTIAL_INPUT:
                    return watch_->received_any() ? HttpFailure::bad_reply : HttpFailure::nothing;
                default: return HttpFailure::other;
            }
        }
        if (e->domain == G_RESOLVER_ERROR) return HttpFailure::no_host;
        if (e->domain == G_TLS_ERROR) return HttpFailure::tls;
        if (e->domain == SOUP_SESSION_ERROR) {
            switch (e->code) {
                case SOUP_SESSION_ERROR_PARSING:
                case SOUP_SESSION_ERROR_ENCODING: return HttpFailure::bad_reply;
                case SOUP_SESSION_ERROR_REDIRECT_BAD_URI: return HttpFailure::bad_address;
                default: return HttpFailure::other;
            }
        }
        return HttpFailure::other;
    }

    static Get* self(gpointer p) { return static_cast<Get*>(p); }

    static void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer p) {
        Get* g = self(p);
        if (event == G_SOCKET_CLIENT_CONNECTED && G_IS_SOCKET_CONNECTION(connection))
            g->watch_->attach(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)), g->tls_);
        if (event == G_SOCKET_CLIENT_COMPLETE) g->connected();
    }

    static void on_wrote_headers(SoupMessage*, gpointer p) {
        Get* g = self(p);
        if (g->connecting_) g->connected();
        g->progress();
    }

    // The request is out. libsoup goes on to read the answer in this same turn,
    // before the loop could look at it, so the first bytes of the answer are
    // awaited and looked at here (within the wait's limit): otherwise a server
    // that answers at once would often be read unseen.
    static void on_wrote_body(SoupMessage*, gpointer p) {
        Get* g = self(p);
        g->progress();
        const int fd = g->watch_->fd();
        if (fd < 0) return;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(g->deadline() - Clock::now()).count() + 1;
            if (left <= 0) return;
            pollfd pfd{fd, POLLIN, 0};
            const int r = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 && Clock::now() < g->deadline()) continue;
            break;
        }
        if (g->watch_->look()) g->progress();
    }

    static void on_progress(SoupMessage*, gpointer p) { self(p)->progress(); }

    static void on_sent(GObject*, GAsyncResult* result, gpointer p) {
        Get* g = self(p);
        g->busy_ = false;
        GError* error = nullptr;
        Ref<GInputStream> in(soup_session_send_finish(g->session_.get(), result, &error));
        g->watch_->look();  // what libsoup took in this same turn
        if (!in) {
            g->fail(g->kind_of(error));
            g_error_free(error);
            return;
        }
        if (!g->watch_->head_complete()) return g->fail(HttpFailure::bad_reply);
        const long status = static_cast<long>(soup_message_get_status(g->msg_.get()));
        const char* location =
            soup_message_headers_get_one(soup_message_get_response_headers(g->msg_.get()), "Location");
        const std::string_view where = location ? std::string_view(location) : std::string_view();
        const bool follows = status >= 300 && status < 400 && where.find_first_not_of(" \t") != std::string_view::npos;
        if (!follows) return g->finish({status, HttpFailure::none});

        if (g->redirects_ == MAX_REDIRECTS) return g->fail(HttpFailure::redirects);
        ++g->redirects_;
        Uri next(g_uri_parse_relative(soup_message_get_uri(g->msg_.get()), location, URI_FLAGS, nullptr));
        if (!next || !usable(next.get())) return g->fail(HttpFailure::bad_address);
        // The redirect's body is read through before the next hop, as curl
        // does to keep its connection: that wait is bounded like any other.
        g->next_ = std::move(next);
        g->body_ = std::move(in);
        g->read_body();
    }

    void read_body() {
        busy_ = true;
        g_input_stream_read_async(body_.get(), buffer_.data(), buffer_.size(), G_PRIORITY_DEFAULT, cancel_.get(),
                                  on_read, this);
    }

    static void on_read(GObject*, GAsyncResult* result, gpointer p) {
        Get* g = self(p);
        g->busy_ = false;
        GError* error = nullptr;
        const gssize n = g_input_stream_read_finish(g->body_.get(), result, &error);
        if (n < 0) {
            g->fail(g->kind_of(error));
            g_error_free(error);
            return;
        }
        if (n > 0) {
            g->progress();
            if (!g->outcome_) g->read_body();
            return;
        }
        g->body_.reset();
        if (!g->outcome_) g->send(std::move(g->next_));
    }

    Clock::duration limit_;
    GMainContext* ctx_ = nullptr;
    Ref<SoupSession> session_;
    Ref<GCancellable> cancel_;
    Ref<SoupMessage> msg_;
    Ref<GInputStream> body_;
    Uri next_;
    std::unique_ptr<Watch> watch_;
    bool tls_ = false;
    bool connecting_ = true;
    bool busy_ = false;  // a libsoup operation will call back
    bool timed_out_ = false;
    int redirects_ = 0;
    Clock::time_point wait_from_{};
    Clock::time_point end_{};
    Clock::time_point grace_end_{};
    std::optional<HttpOutcome> outcome_;
    std::vector<GPollFD> fds_ = std::vector<GPollFD>(8);
    std::array<char, 16384> buffer_{};
};

}  // namespace

HttpOutcome http_get(const std::string& url, double timeout_secs) {
    Uri uri = parse_address(url);
    if (!uri) return {0, HttpFailure::bad_address};
    if (!(timeout_secs > 0.001)) timeout_secs = 0.001;
    if (timeout_secs > 86400) timeout_secs = 86400;
    Get* get = new Get(timeout_secs);
    const HttpOutcome out = get->run(std::move(uri));
    get->release();
    return out;
}

}  // namespace sv::platform
