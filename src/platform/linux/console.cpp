// Console input for the set-up wizard.
#include "console.hpp"

#include <cstdio>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <iostream>
#include <iterator>
#include <mutex>

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace sv::platform {

bool stdin_is_terminal() { return ::isatty(0) == 1; }

namespace {

// The settings to put back if a signal ends the process while echo is off
// (Ctrl-C at the password prompt), so the user's terminal is not left silent.
termios g_saved{};
volatile sig_atomic_t g_restore = 0;
// Set while a hidden read waits: a shell that continues the process (fg after
// Ctrl-Z) puts back the terminal settings it saw, echo on, so the answer would
// show from then on.
volatile sig_atomic_t g_hidden = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While ending is held (EndingHeld): the first ending signal that came, and
// whether any holder lives. Lock-free atomics: set in a handler, read by any thread.
std::atomic<int> g_held_signal{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
std::atomic<bool> g_holding{false};
// The thread in read_line, which the signal must reach to end its read.
std::atomic<bool> g_reading{false};
pthread_t g_reader{};

extern "C" void restore_and_reraise(int sig) {
    if (g_restore) ::tcsetattr(0, TCSANOW, &g_saved);  // async-signal-safe
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

extern "C" void echo_off_again(int) {
    if (!g_hidden) return;
    const int saved_errno = errno;  // the interrupted code may be about to look at it
    // The settings as the shell left them, less echo: tcgetattr and tcsetattr are
    // async-signal-safe.
    termios now{};
    if (::tcgetattr(0, &now) == 0 && (now.c_lflag & ECHO)) {
        now.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &now);
    }
    errno = saved_errno;
}

extern "C" void hold_signal(int sig) {
    int none = 0;
    g_held_signal.compare_exchange_strong(none, sig);
    // Taken by another thread, the signal would leave the read waiting: the
    // reader gets it too (pthread_kill is async-signal-safe), and only once.
    if (g_reading.load() && !pthread_equal(pthread_self(), g_reader)) ::pthread_kill(g_reader, sig);
}

// Turns the terminal's echo off for its lifetime, again whenever the process
// is continued after a stop, and restores the old settings however the read ends.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(0, &g_saved) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        // While ending is held the signal ends the read instead, and the
        // settings are restored as it returns.
        for (std::size_t i = 0; i < std::size(kEndingSignals) && !g_holding; ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &old_[i]);
            owned_[i] = old_[i].sa_handler != SIG_IGN;
            // A signal the caller chose to ignore stays ignored.
            if (owned_[i]) ::sigaction(kEndingSignals[i], &sa, nullptr);
        }
        termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_restore = 1;
        // TCSANOW, not TCSAFLUSH: answers typed or pasted ahead must not be thrown away.
        active_ = ::tcsetattr(0, TCSANOW, &quiet) == 0;
        if (active_) {
            struct sigaction cont {};
            cont.sa_handler = echo_off_again;
            sigemptyset(&cont.sa_mask);
            // The read goes on after the handler: without SA_RESTART it would end
            // as if the input had.
            cont.sa_flags = SA_RESTART;
            g_hidden = 1;
            ::sigaction(SIGCONT, &cont, &old_cont_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (active_) {
            // First no more echo-off on continuing, then echo back: the other way
            // round a continue in between would leave the terminal silent.
            g_hidden = 0;
            ::sigaction(SIGCONT, &old_cont_, nullptr);
            ::tcsetattr(0, TCSANOW, &g_saved);
        }
        g_restore = 0;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (owned_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
        }
        // The user's Enter was not echoed either.
        if (active_) std::cout << '\n' << std::flush;
    }

private:
    struct sigaction old_[std::size(kEndingSignals)] {};
    bool owned_[std::size(kEndingSignals)] = {};  // its handler is in place
    struct sigaction old_cont_ {};
    bool active_ = false;
};

std::optional<std::string> getline_stdin() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::optional<std::string> read_line(bool no_echo) {
    std::cout << std::flush;  // the prompt must be visible before we wait
    if (g_held_signal) return std::nullopt;
    // A signal between this and the read itself leaves the read waiting for
    // the next line or the next signal: the user presses Ctrl-C once more.
    g_reader = ::pthread_self();
    g_reading = true;
    std::optional<std::string> line;
    if (no_echo && stdin_is_terminal()) {
        EchoOff quiet;
        line = getline_stdin();
    } else {
        line = getline_stdin();
    }
    g_reading = false;
    if (g_held_signal) {
        // The signal ended the read (no SA_RESTART): stdin holds its error.
        std::cin.clear();
        std::clearerr(stdin);
        return std::nullopt;
    }
    return line;
}

namespace {

std::mutex g_hold_mu;
int g_holders = 0;                                          // guarded by g_hold_mu
struct sigaction g_before_hold[std::size(kEndingSignals)];  // guarded by g_hold_mu

}  // namespace

EndingHeld::EndingHeld() {
    std::lock_guard lock(g_hold_mu);
    if (g_holders++ > 0) return;
    g_held_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = hold_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a read under way ends, so that what was begun can be undone.
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
        ::sigaction(kEndingSignals[i], nullptr, &g_before_hold[i]);
        if (g_before_hold[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &sa, nullptr);
    }
    g_holding = true;
}

EndingHeld::~EndingHeld() {
    int sig = 0;
    {
        std::lock_guard lock(g_hold_mu);
        if (--g_holders > 0) return;
        g_holding = false;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (g_before_hold[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &g_before_hold[i], nullptr);
        }
        sig = g_held_signal.exchange(0);
    }
    // Nothing is left half done now: the request ends the process as it would have.
    if (sig) ::raise(sig);
}

bool ending_requested() { return g_held_signal != 0; }

void console_utf8() {
    // Linux terminals already take UTF-8; only make sure an earlier failed write
    // does not silence everything after it.
    std::cout.clear();
    std::cerr.clear();
}

bool console_closes_with_process() {
    // A terminal the user opened stays; one opened for the wizard alone
    // (x-terminal-emulator -e) is the emulator's to keep or close.
    return false;
}

void write_stdout(std::string_view utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

void write_stderr(std::string_view utf8) {
    std::fflush(stdout);  // what came before shows first
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace sv::platform
