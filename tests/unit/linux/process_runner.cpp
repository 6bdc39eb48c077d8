// The process tests' programs on Linux: each step a line of the shell, the
// shell started by its bare name (looked up on PATH, as the backend does).
#include "process_runner.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace sv::test::process {

namespace {

using Clock = std::chrono::steady_clock;

// `s` as one word of the shell, whatever it holds.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// printf's octal escape for each byte.
std::string escaped(const std::string& raw) {
    std::string e;
    char buf[8];
    for (unsigned char c : raw) {
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        e += buf;
    }
    return e;
}

// Written under a temporary name, then renamed: a reader sees all or nothing.
std::string into(const std::string& command, const std::string& file) {
    return command + " > " + quoted(file + ".tmp") + " && mv " + quoted(file + ".tmp") + " " + quoted(file);
}

std::optional<std::string> read(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Killed, or a zombie waiting for its new parent.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const auto stat = read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

std::vector<std::string> program(const std::vector<Step>& steps) {
    std::string script;
    for (const Step& s : steps) {
        std::string line;
        switch (s.kind) {
        case Step::out: line = "printf '%s' " + quoted(s.text); break;
        case Step::err: line = "printf '%s' " + quoted(s.text) + " >&2"; break;
        case Step::fill_out:
        case Step::fill_err:
            line = "head -c " + std::to_string(s.n) + " /dev/zero | tr '\\0' " + quoted(std::string(1, s.c)) +
                   (s.kind == Step::fill_err ? " >&2" : "");
            break;
        case Step::bytes: line = "printf " + quoted(escaped(s.text)); break;
        case Step::stdin_size: line = "printf 'stdin:%s' \"$(wc -c | tr -d ' ')\""; break;
        case Step::sleep: line = "sleep " + std::to_string(s.n / 1000.0); break;
        // In the program's process group. The shell's own echo: no program to
        // start before the next step, on a time-out of half a second.
        case Step::spawn: line = "sleep 60 & echo $! > " + quoted(s.text); break;
        case Step::close_output: line = "exec >&- 2>&-"; break;
        case Step::cwd: line = into("pwd", s.text); break;
        case Step::exit: line = "exit " + std::to_string(s.n); break;
        }
        script += line + "\n";
    }
    return {"sh", "-c", script};
}

std::vector<std::string> echo_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"printf", "%s|"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<unsigned long> special_exit_statuses() { return {}; }

std::vector<Decoding> decodings() {
    return {
        {"InvalidUtf8AmongKorean", "a\377b \xed\x95\x9c", "a\xEF\xBF\xBD" "b \xed\x95\x9c"},
    };
}

HangLimits hang_limits() { return {0.5, 5.0}; }

bool ends_within(long pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!gone(static_cast<pid_t>(pid))) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void end(long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

// WNOWAIT leaves any child to whoever reaps it.
bool no_child_left_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace sv::test::process
