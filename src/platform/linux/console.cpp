// Console input for the set-up wizard.
#include "platform.hpp"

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
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int sig) {
    if (g_restore) ::tcsetattr(0, TCSANOW, &g_saved);  // async-signal-safe
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Turns the terminal's echo off for its lifetime and restores the old settings
// however the read ends.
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
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (active_) ::tcsetattr(0, TCSANOW, &g_saved);
        g_restore = 0;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (old_[i].sa_handler != SIG_IGN) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
        }
        // The user's Enter was not echoed either.
        if (active_) std::cout << '\n' << std::flush;
    }

private:
    struct sigaction old_[std::size(kEndingSignals)] {};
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

}  // namespace sv_platform
