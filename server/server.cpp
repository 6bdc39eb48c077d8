#include "server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old Winsock
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include <httplib.h>

#include "config.hpp"
#include "gate.hpp"
#include "net.hpp"
#include "pages.hpp"
#include "requests.hpp"
#include "store.hpp"
#include "sv_config.hpp"
#include "throttle.hpp"
#include "util.hpp"

namespace sv::local {

namespace {

constexpr const char* COOKIE = "sv_session";
constexpr int SESSION_SECONDS = 7 * 24 * 3600;
constexpr const char* HTML = "text/html; charset=utf-8";

// ---------------------------------------------------------------- sessions

struct Session {
    Account account;
    std::chrono::steady_clock::time_point expires;
};

class Sessions {
public:
    std::string create(const Account& account) {
        std::string token = random_token(32);
        std::lock_guard lock(mu_);
        prune();
        map_[token] = Session{account, std::chrono::steady_clock::now() + std::chrono::seconds(SESSION_SECONDS)};
        return token;
    }
    std::optional<Account> find(const std::string& token) {
        if (token.empty()) return std::nullopt;
        std::lock_guard lock(mu_);
        auto it = map_.find(token);
        if (it == map_.end()) return std::nullopt;
        if (it->second.expires <= std::chrono::steady_clock::now()) {
            map_.erase(it);
            return std::nullopt;
        }
        return it->second.account;
    }
    void erase(const std::string& token) {
        std::lock_guard lock(mu_);
        map_.erase(token);
    }

private:
    void prune() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = map_.begin(); it != map_.end();) {
            it = it->second.expires <= now ? map_.erase(it) : std::next(it);
        }
    }
    std::mutex mu_;
    std::unordered_map<std::string, Session> map_;
};

std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        const auto eq = part.find('=');
        if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) {
            return part.substr(eq + 1);
        }
        pos = end + 1;
    }
    return "";
}

// The PC's name, as client PCs may have been given it instead of an address.
std::string host_name() {
    net::start();
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

void redirect(httplib::Response& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

// ---------------------------------------------------------------- stopping on a signal

#ifdef _WIN32

// Windows has no SIGTERM. The server stops when its console asks the process to
// end (Ctrl+C, Ctrl+Break, the console closed, the user logging off, the system
// shutting down), or when the event named by stop_event_name() is set: another
// process of the same user (or an administrator) asks for an orderly stop that
// way, since ending the process through the task scheduler gives it none.
HANDLE g_stop_event = nullptr;     // set by the console handler
HANDLE g_stopped_event = nullptr;  // set once the server has stopped

BOOL WINAPI on_console_event(DWORD type) {
    if (!g_stop_event) return FALSE;
    SetEvent(g_stop_event);
    // After these the process is ended as soon as the handler returns: it waits
    // (within the few seconds the system gives) until the server has stopped.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        if (g_stopped_event) WaitForSingleObject(g_stopped_event, 4000);
    }
    return TRUE;
}

class StopSignals {
public:
    StopSignals() {
        console_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stopped_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const std::wstring name = stop_event_name();
        named_ = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (!console_ || !stopped_ || !named_) {
            const DWORD e = GetLastError();
            release();
            throw Failure("종료 요청을 받을 준비를 하지 못했습니다: " + net::error_text(static_cast<int>(e)));
        }
        g_stop_event = console_;
        g_stopped_event = stopped_;
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    ~StopSignals() { release(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // True when a stop was asked for, false once `done` is set without one.
    bool wait(const std::atomic<bool>& done) const {
        const HANDLE events[2] = {console_, named_};
        while (!done) {
            const DWORD r = WaitForMultipleObjects(2, events, FALSE, 50);
            if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return true;
        }
        return false;
    }

    // Local\sv_local-stop-<process id>: one per server process, in its session.
    static std::wstring stop_event_name() {
        return L"Local\\sv_local-stop-" + std::to_wstring(GetCurrentProcessId());
    }

private:
    void release() {
        if (g_stop_event) SetConsoleCtrlHandler(on_console_event, FALSE);
        if (stopped_) SetEvent(stopped_);
        g_stop_event = nullptr;
        g_stopped_event = nullptr;
        // A handler still waiting holds no handle of its own: it is let go above
        // and the handles are closed once it can no longer use them.
        for (HANDLE h : {console_, named_}) {
            if (h) CloseHandle(h);
        }
        if (stopped_) CloseHandle(stopped_);
        console_ = stopped_ = named_ = nullptr;
    }

    HANDLE console_ = nullptr, stopped_ = nullptr, named_ = nullptr;
};

#else

// A stop signal reaches the watcher thread by one of two ways, and no code
// but one write() runs in a signal handler:
// - SIGTERM and SIGINT are blocked in this thread before any server thread
//   starts (threads inherit the mask), so while no other thread takes them they
//   stay pending and the watcher reads them from a signalfd;
// - a thread of the host that leaves them unblocked (libraries start such
//   threads when they are loaded) runs the handler, which writes to a pipe.
volatile sig_atomic_t g_wake_fd = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    const int fd = g_wake_fd;
    if (fd >= 0) {
        const char b = 1;
        const ssize_t n = write(fd, &b, 1);
        (void)n;
    }
    errno = saved;
}

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
        sfd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
        if (sfd_ < 0 || pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int e = errno;
            release();
            throw Failure(std::string("종료 신호를 받을 준비를 하지 못했습니다: ") + std::strerror(e));
        }
        g_wake_fd = pipe_[1];
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, &old_term_);
        sigaction(SIGINT, &sa, &old_int_);
        handlers_ = true;
    }
    ~StopSignals() { release(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // True when a stop signal arrived, false once `done` is set without one.
    bool wait(const std::atomic<bool>& done) const {
        while (!done) {
            pollfd p[2] = {{sfd_, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            signalfd_siginfo info;
            if ((p[0].revents & POLLIN) && read(sfd_, &info, sizeof info) == sizeof info) return true;
            char b;
            if ((p[1].revents & POLLIN) && read(pipe_[0], &b, 1) == 1) return true;
        }
        return false;
    }

private:
    void release() {
        // A signal that came after the server had stopped asks for nothing more.
        if (sfd_ >= 0) {
            signalfd_siginfo info;
            while (read(sfd_, &info, sizeof info) == sizeof info) {
            }
            close(sfd_);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        if (handlers_) {
            sigaction(SIGTERM, &old_term_, nullptr);
            sigaction(SIGINT, &old_int_, nullptr);
        }
        g_wake_fd = -1;
        for (int fd : pipe_) {
            if (fd >= 0) close(fd);
        }
    }

    sigset_t set_{}, old_mask_{};
    struct sigaction old_term_ {}, old_int_ {};
    bool handlers_ = false;
    int sfd_ = -1;
    int pipe_[2] = {-1, -1};
};

#endif

std::atomic<bool> g_serving{false};

// How long a stop asked for while the server starts waits for the start to
// reach its next step before the process ends without it.
constexpr std::chrono::seconds START_STOP_GRACE{2};

}  // namespace

int serve(const std::string& folder) {
    if (g_serving.exchange(true)) throw Failure("로컬 서버가 이 프로그램 안에서 이미 실행 중입니다");
    struct Release {
        ~Release() { g_serving = false; }
    } release;

    // First, so that a stop asked for while starting is kept for the watcher,
    // which waits from the start: a stop asked for at any moment ends the server.
    const StopSignals signals;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> listen_done{false};
    std::atomic<GatedServer*> serving{nullptr};
    std::thread watcher([&] {
        if (!signals.wait(listen_done)) return;
        stop_requested = true;
        // Until the server runs, the start ends at its next step; one held up
        // inside a step (a store another process keeps locked, a file that
        // never answers) does not keep the process from ending.
        const auto give_up = std::chrono::steady_clock::now() + START_STOP_GRACE;
        while (!listen_done) {
            if (GatedServer* s = serving.load(); s && s->is_running()) {
                s->stop();
                return;
            }
            if (!serving.load() && std::chrono::steady_clock::now() > give_up) {
                std::fflush(stderr);
                std::_Exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            if (t.joinable()) t.join();
        }
    } join{listen_done, watcher};

    ServerConfig cfg;
    try {
        cfg = read_config(folder);
        if (stop_requested) return 0;
        Store::instance().open();
    } catch (const Failure&) {
        if (stop_requested) return 0;  // asked to stop: what the start met no longer matters
        throw;
    }
    if (stop_requested) return 0;
    const std::string brand = sv::config::settings().BRAND;
    Sessions sessions;

    LoginThrottle throttle;
    OwnNames own{cfg.port, host_name(), [] { return lan_ip(); }};

    GateLimits limits;
    GatedServer svr(limits);
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
    // would let a second server bind a port that is already in use.
#ifdef _WIN32
    // Windows's SO_REUSEADDR lets another socket take over a port in use; the
    // exclusive use makes a busy port an error, as on Linux.
    svr.set_socket_options([](socket_t sock) {
        BOOL yes = TRUE;
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
#else
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
#endif
    // What the answers announce; the gate enforces the same span.
    svr.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.request_deadline).count());
    svr.set_keep_alive_max_count(static_cast<std::size_t>(limits.requests_per_connection));
    svr.set_payload_max_length(limits.body_max);
    // No page of this server may be shown inside another, nor run anything but its own style.
    const httplib::Headers page_headers{{"X-Frame-Options", "DENY"},
                                        {"Content-Security-Policy", page_policy()},
                                        {"X-Content-Type-Options", "nosniff"},
                                        {"Referrer-Policy", "same-origin"}};
    svr.set_default_headers(page_headers);
    svr.set_refusal_headers(page_headers);

    const auto refuse = [&](httplib::Response& res, int status, const std::string& message) {
        res.status = status;
        res.set_content(error_page(brand, message), HTML);
    };
    // Before any handler and before a body is read.
    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        const std::string host = req.get_header_value("Host");
        if (req.get_header_value_count("Host") != 1 || host.empty()) {
            refuse(res, 400, "요청에 Host 머리글이 하나 있어야 합니다");
            return R::Handled;
        }
        if (!host_allowed(host, req.local_addr, own)) {
            refuse(res, 421,
                   "이 주소로는 이 서버의 페이지를 열 수 없습니다. 이 PC의 주소(127.0.0.1 또는 LAN 주소)와 포트 " +
                       std::to_string(cfg.port) + "번으로 접속해 주세요.");
            return R::Handled;
        }
        if (req.method == "POST" &&
            !same_origin_post(req.get_header_value("Origin"), req.get_header_value("Referer"), host)) {
            refuse(res, 403, "다른 사이트의 페이지에서 보낸 요청은 받지 않습니다");
            return R::Handled;
        }
        return R::Unhandled;
    });

    auto current = [&](const httplib::Request& req) { return sessions.find(cookie_value(req, COOKIE)); };

    svr.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain; charset=utf-8");
    });
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) { redirect(res, "/admin/"); });
    svr.Get("/admin", [](const httplib::Request&, httplib::Response& res) { redirect(res, "/admin/"); });
    svr.Get("/admin/login", [&](const httplib::Request& req, httplib::Response& res) {
        if (current(req)) return redirect(res, "/admin/");
        res.set_content(login_page(brand, "", ""), HTML);
    });
    svr.Post("/admin/login", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string user_id = req.get_param_value("user_id");
        const std::string password = req.get_param_value("password");
        const auto verdict = throttle.begin(req.remote_addr, user_id, LoginThrottle::Clock::now());
        if (verdict.wait_seconds > 0) {
            const std::string wait = std::to_string(verdict.wait_seconds);
            res.status = 429;
            res.set_header("Retry-After", wait);
            res.set_content(login_page(brand,
                                       verdict.busy ? "이 PC에서 보낸 로그인을 아직 확인하고 있습니다. " + wait +
                                                          "초 뒤에 다시 시도해 주세요."
                                                    : "이 PC에서 로그인에 여러 번 실패했습니다. " + wait +
                                                          "초 뒤에 다시 시도해 주세요.",
                                       user_id),
                            HTML);
            return;
        }
        auto outcome = LoginThrottle::Outcome::not_checked;
        struct Finish {
            LoginThrottle& t;
            const httplib::Request& req;
            const std::string& id;
            LoginThrottle::Outcome& outcome;
            ~Finish() { t.finish(req.remote_addr, id, outcome, LoginThrottle::Clock::now()); }
        } finish{throttle, req, user_id, outcome};

        // Empty fields cost the same check as any other, so no answer is quicker.
        std::optional<Account> account = Store::instance().check_login(MASTER_SCOPE, user_id, password);
        if (user_id.empty() || password.empty()) account.reset();
        outcome = account ? LoginThrottle::Outcome::success : LoginThrottle::Outcome::failure;
        if (!account) {
            // One message for both halves: it must not tell which one was wrong.
            res.status = 401;
            res.set_content(login_page(brand, "아이디 또는 비밀번호가 올바르지 않습니다", user_id), HTML);
            return;
        }
        const std::string token = sessions.create(*account);
        res.set_header("Set-Cookie", std::string(COOKIE) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                         std::to_string(SESSION_SECONDS));
        redirect(res, "/admin/");
    });
    svr.Get("/admin/", [&](const httplib::Request& req, httplib::Response& res) {
        const auto account = current(req);
        if (!account) return redirect(res, "/admin/login");
        const std::string share =
            cfg.lan ? "http://" + lan_ip() + ":" + std::to_string(cfg.port) + "/admin/login" : std::string();
        res.set_header("Cache-Control", "no-store");
        res.set_content(dashboard_page(brand, cfg.clinic_name, cfg.clinic_code, share, account->display_name,
                                       account->user_id),
                        HTML);
    });
    svr.Post("/admin/logout", [&](const httplib::Request& req, httplib::Response& res) {
        sessions.erase(cookie_value(req, COOKIE));
        res.set_header("Set-Cookie", std::string(COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        redirect(res, "/admin/login");
    });
    // One access line per request on standard error (the service manager keeps it);
    // the query is left out so that nothing typed into a form lands in a log, and
    // what comes from the request is escaped so that it cannot add a line.
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "%s %s %d\n", log_text(req.method).c_str(), log_text(req.path).c_str(), res.status);
        std::fflush(stderr);
    });
    svr.set_exception_handler([&](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string message = "서버에서 오류가 났습니다";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            message += ": " + std::string(e.what());
        } catch (...) {
        }
        res.status = 500;
        res.set_content(error_page(brand, message), HTML);
    });

    const std::string host = cfg.lan ? "0.0.0.0" : "127.0.0.1";
    errno = 0;
#ifdef _WIN32
    WSASetLastError(0);
#endif
    if (!svr.bind_to_port(host, cfg.port)) {
        const int e = net::last_error();
        if (net::address_in_use(e)) {
            throw Failure("포트 " + std::to_string(cfg.port) +
                          "번을 이미 다른 프로그램이 쓰고 있어 로컬 서버를 시작할 수 없습니다. "
                          "이미 실행 중인 서버가 있는지 확인해 주세요.");
        }
        throw Failure("포트 " + std::to_string(cfg.port) + "번(" + host + ")에서 로컬 서버를 시작할 수 없습니다" +
                      (e ? " (" + net::error_text(e) + ")" : std::string()));
    }

    svr.open_gate();

    // From here a stop waits for the server to run and stops it (stop() only
    // acts on a running server).
    serving = &svr;
    bool ok = true;
    if (!stop_requested) ok = svr.run();
    listen_done = true;
    watcher.join();  // before the server it may use goes
    serving = nullptr;
    if (!ok && !stop_requested) throw Failure("로컬 서버가 연결을 더 받을 수 없어 멈췄습니다");
    return 0;
}

}  // namespace sv::local
