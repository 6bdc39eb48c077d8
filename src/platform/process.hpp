// Running programs, and this process's environment.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace sv::platform {

// Sets an environment variable of this process; false when it cannot.
bool set_env(const std::string& name, const std::string& value);
// Removes an environment variable of this process; false when it cannot.
bool unset_env(const std::string& name);

// What kept a program from running to its own end.
enum class RunFailure {
    none,          // it ran and ended by itself
    no_program,    // the argument vector names no program
    not_started,   // it could not be started (`error` says why)
    no_folder,     // the working folder cannot be used (`error` says why)
    timed_out,     // still running after the time-out: killed, with what it started
    signalled,     // ended by a signal
    status_lost,   // ended, but its exit status could not be had
};

// A failure with the facts the core words it from; `kind` none when there was none.
struct ProcessFailure {
    RunFailure kind = RunFailure::none;
    std::string program;      // argv[0] as given
    std::string folder;       // no_folder: the working folder as given
    std::error_code error;    // not_started, no_folder: the system's reason
    double timeout_secs = 0;  // timed_out: the limit it exceeded
    int signal = 0;           // signalled: the signal's number ...
    std::string signal_name;  // ... and the system's short name without "SIG" ("KILL"), or ""
};

struct RunOutcome {
    int status = 1;          // the exit status; 1 on any failure
    std::string output;      // standard output, then standard error, as UTF-8
    ProcessFailure failure;  // kind none when the program ran to its end
};

// Runs argv[0] (looked up on PATH) with its arguments, no shell, no console,
// output captured, killed after `timeout_secs`.
RunOutcome run_hidden(const std::vector<std::string>& argv, double timeout_secs);

// Starts a program in `cwd` (unless "") without waiting for it. A failure
// (no_program, no_folder, not_started) when it could not be started at all;
// otherwise `on_end`, when given, runs on another thread once the program ends.
std::optional<ProcessFailure> start_detached(const std::vector<std::string>& argv,
                                             const std::string& cwd = "", std::function<void()> on_end = {});

// Starts a program in a console window of its own (a terminal emulator on Linux)
// in `cwd`, without waiting. A failure when it cannot be started.
std::optional<ProcessFailure> start_in_console(const std::vector<std::string>& argv,
                                               const std::string& cwd);

}  // namespace sv::platform
