// Console input for the set-up wizard.
#include "platform.hpp"

#include <cstdio>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace sv_platform {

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

// Turns the terminal's echo off for its lifetime, again whenever the process
// is continued after a stop, and restores the old settings however the read ends.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(0, &g_saved) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = restore_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &old_[i]);
            // A signal the caller chose to ignore stays ignored.
            if (old_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &sa, nullptr);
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
            if (old_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
        }
        // The user's Enter was not echoed either.
        if (active_) std::cout << '\n' << std::flush;
    }

private:
    struct sigaction old_[std::size(kEndingSignals)] {};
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
    if (no_echo && stdin_is_terminal()) {
        EchoOff quiet;
        return getline_stdin();
    }
    return getline_stdin();
}

void console_utf8() {
    // Linux terminals already take UTF-8; only make sure an earlier failed write
    // does not silence everything after it.
    std::cout.clear();
    std::cerr.clear();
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

}  // namespace sv_platform
