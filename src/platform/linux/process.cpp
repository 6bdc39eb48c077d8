// Starting programs: hidden with captured output and a time-out, or detached.
// Always an argument vector (posix_spawnp looks the program up on PATH), never a shell.
#include "process.hpp"
#include "common/process_common.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>  // sigabbrev_np

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sv_text.hpp"

extern char** environ;

namespace sv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    // Close-on-exec, so programs started at the same time on other threads do not
    // inherit our ends and keep the pipe open.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return true;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    v.reserve(argv.size() + 1);
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Spawn attributes common to every program we start: no signal blocked or
// ignored by one of our threads is passed on.
class SpawnAttr {
public:
    explicit SpawnAttr(bool own_group) {
        posix_spawnattr_init(&attr_);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        if (own_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        posix_spawnattr_setflags(&attr_, flags);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

using detail::failed;
using detail::names_no_program;

ProcessFailure cannot_start(const std::vector<std::string>& argv, int err) {
    return detail::cannot_start(argv, std::error_code(err, std::generic_category()));
}

pid_t waitpid_retry(pid_t pid, int* st, int flags) {
    pid_t r;
    do r = ::waitpid(pid, st, flags);
    while (r < 0 && errno == EINTR);
    return r;
}

struct Stream {
    Fd fd;
    std::string data;
    bool open() const { return fd.get() >= 0; }
};

// Reads what is there; closes the stream at its end or on an error.
void read_some(Stream& s) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n > 0) {
            s.data.append(buf, static_cast<std::size_t>(n));
            return;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        s.fd.reset();
        return;
    }
}

// After the program has ended, everything it wrote is already in the pipes: take
// it without waiting for programs it left behind, which may hold the pipes open.
void drain(Stream& s) {
    if (!s.open()) return;
    ::fcntl(s.fd.get(), F_SETFL, ::fcntl(s.fd.get(), F_GETFL) | O_NONBLOCK);
    while (s.open()) {
        const std::size_t before = s.data.size();
        read_some(s);
        if (s.open() && s.data.size() == before) break;  // empty for now
    }
    s.fd.reset();
}

}  // namespace

RunOutcome run_hidden(const std::vector<std::string>& argv, double timeout_secs) {
    RunOutcome out;
    out.status = 1;
    if (names_no_program(argv)) {
        out.failure = failed(RunFailure::no_program, argv);
        return out;
    }

    Stream so, se;
    Fd so_w, se_w;
    if (!make_pipe(so.fd, so_w) || !make_pipe(se.fd, se_w)) {
        out.failure = cannot_start(argv, errno);
        return out;
    }
    FileActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), so_w.get(), 1);
    posix_spawn_file_actions_adddup2(fa.get(), se_w.get(), 2);
    // Its own process group, so that on a time-out whatever it started goes too.
    SpawnAttr attr(true);
    auto args = c_argv(argv);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
    so_w.reset();
    se_w.reset();
    if (err != 0) {
        out.failure = cannot_start(argv, err);
        return out;
    }

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::clamp(timeout_secs, 0.0, 1e7)));
    int st = 0;
    bool killed = false;
    bool lost = false;  // reaped by someone else (SIGCHLD ignored): status unknown
    int idle_ms = 1;
    for (;;) {
        const pid_t w = waitpid_retry(pid, &st, WNOHANG);
        if (w == pid) break;
        if (w < 0) {
            lost = true;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ::kill(-pid, SIGKILL);
            waitpid_retry(pid, &st, 0);
            killed = true;
            break;
        }
        // Wake up now and then to notice a program that ended while something it
        // started still holds the pipes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd fds[2];
        nfds_t n = 0;
        Stream* which[2];
        for (Stream* s : {&so, &se}) {
            if (!s->open()) continue;
            fds[n] = {s->fd.get(), POLLIN, 0};
            which[n++] = s;
        }
        // With both pipes closed only the end of the program is awaited: check soon,
        // then less often.
        if (n == 0) idle_ms = std::min(idle_ms * 2, 50);
        const int wait_ms = static_cast<int>(std::min<long long>(left, n > 0 ? 50 : idle_ms));
        const int r = ::poll(fds, n, wait_ms);
        if (r < 0 && errno != EINTR) {
            // Cannot watch the pipes any more: stop reading, keep the time-out.
            so.fd.reset();
            se.fd.reset();
            continue;
        }
        for (nfds_t i = 0; r > 0 && i < n; ++i)
            if (fds[i].revents != 0) read_some(*which[i]);
    }
    drain(so);
    drain(se);

    out.output = sv::text::valid_utf8(so.data) + sv::text::valid_utf8(se.data);
    if (killed) {
        out.failure = failed(RunFailure::timed_out, argv);
        out.failure.timeout_secs = timeout_secs;
    } else if (lost || !WIFEXITED(st)) {
        out.failure = failed(lost ? RunFailure::status_lost : RunFailure::signalled, argv);
        if (!lost) {
            out.failure.signal = WTERMSIG(st);
            if (const char* name = sigabbrev_np(out.failure.signal)) out.failure.signal_name = name;
        }
    } else {
        out.status = WEXITSTATUS(st);
    }
    return out;
}

std::optional<ProcessFailure> start_detached(const std::vector<std::string>& argv, const std::string& cwd,
                                             std::function<void()> on_end) {
    if (names_no_program(argv)) return failed(RunFailure::no_program, argv);
    FileActions fa;
    if (!cwd.empty()) {
        // posix_spawnp's error would not say that it was the folder that failed.
        struct stat sb {};
        const int err = ::stat(cwd.c_str(), &sb) != 0 ? errno : !S_ISDIR(sb.st_mode) ? ENOTDIR : 0;
        if (err != 0) return detail::no_folder(argv, cwd, std::error_code(err, std::generic_category()));
        posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str());
    }
    SpawnAttr attr(false);
    auto args = c_argv(argv);
    pid_t pid = -1;
    const int err = ::posix_spawnp(&pid, args[0], fa.get(), attr.get(), args.data(), environ);
    if (err != 0) return cannot_start(argv, err);
    // Not waited for, but reaped when it ends so it does not stay a zombie (with
    // no thread to spare it stays one until this process ends, which is harmless).
    detail::after_end(
        [pid] {
            int st;
            waitpid_retry(pid, &st, 0);
        },
        std::move(on_end));
    return std::nullopt;
}

std::optional<ProcessFailure> start_in_console(const std::vector<std::string>& argv, const std::string& cwd) {
    if (names_no_program(argv)) return failed(RunFailure::no_program, argv);
    std::vector<std::string> cmd{"x-terminal-emulator", "-e"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return start_detached(cmd, cwd);
}

}  // namespace sv::platform
