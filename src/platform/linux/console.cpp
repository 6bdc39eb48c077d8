// Console input for the set-up wizard.
#include "platform.hpp"

#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace sv_platform {

bool stdin_is_terminal() { return ::isatty(0) == 1; }

namespace {

// Turns the terminal's echo off for its lifetime and restores the old settings
// however the read ends.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(0, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(0, TCSAFLUSH, &quiet) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (!active_) return;
        ::tcsetattr(0, TCSAFLUSH, &saved_);
        // The user's Enter was not echoed either.
        std::cout << '\n' << std::flush;
    }

private:
    termios saved_{};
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
