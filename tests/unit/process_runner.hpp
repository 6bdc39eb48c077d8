// How the process tests start a program on the system under test. A test
// says what the program does, step by step; each system's runner turns the
// steps into a program it has (a shell on Linux, a small child program on
// Windows) and knows the rest that differs: how long a loaded machine needs to
// start two programs, what its output looks like undecoded, and how a
// program's children are seen.
#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"

namespace sv::platform {
// Names in a failed expectation instead of the enumerator's bytes.
inline void PrintTo(RunFailure kind, std::ostream* os) {
    static const char* const names[] = {"none",      "no_program", "not_started", "no_folder",
                                        "timed_out", "signalled",  "status_lost"};
    const auto i = static_cast<std::size_t>(kind);
    *os << (i < std::size(names) ? names[i] : "?");
}
}  // namespace sv::platform

namespace sv::test::process {

struct Step {
    enum Kind { out, err, fill_out, fill_err, bytes, stdin_size, sleep, spawn, close_output, cwd, exit } kind;
    std::string text;    // out, err, bytes: what to write; spawn, cwd: the file to write to
    std::size_t n = 0;   // fill_*: how many bytes; sleep: milliseconds; exit: the status
    char c = 0;          // fill_*: which byte
};

// Writes `text` (UTF-8) to standard output / standard error.
inline Step out(std::string text) { return {Step::out, std::move(text), 0, 0}; }
inline Step err(std::string text) { return {Step::err, std::move(text), 0, 0}; }
// Writes `n` bytes `c` to standard output / standard error.
inline Step fill_out(std::size_t n, char c) { return {Step::fill_out, {}, n, c}; }
inline Step fill_err(std::size_t n, char c) { return {Step::fill_err, {}, n, c}; }
// Writes these bytes to standard output unchanged.
inline Step bytes(std::string raw) { return {Step::bytes, std::move(raw), 0, 0}; }
// Reads standard input to its end and writes "stdin:<bytes read>".
inline Step stdin_size() { return {Step::stdin_size, {}, 0, 0}; }
inline Step pause(std::chrono::milliseconds ms) { return {Step::sleep, {}, static_cast<std::size_t>(ms.count()), 0}; }
// Starts a program that waits a minute holding the same standard output and
// error, and writes its process id to `file` (read once the program has ended).
inline Step spawn(std::string file) { return {Step::spawn, std::move(file), 0, 0}; }
// Closes standard output and error.
inline Step close_output() { return {Step::close_output, {}, 0, 0}; }
// Writes the current folder to `file` (whole, once it is there).
inline Step cwd(std::string file) { return {Step::cwd, std::move(file), 0, 0}; }
inline Step exit_with(unsigned long status) { return {Step::exit, {}, static_cast<std::size_t>(status), 0}; }

// The argument vector of a program that does `steps` in order and ends with 0.
std::vector<std::string> program(const std::vector<Step>& steps);
// The argument vector of a program that writes each of `args`, followed by
// "|", as it received them (UTF-8).
std::vector<std::string> echo_arguments(const std::vector<std::string>& args);

// Exit statuses a program can end with, beyond 0, 1, 3 and 255, that the system
// gives a meaning of its own.
std::vector<unsigned long> special_exit_statuses();

// Bytes a program may write and the UTF-8 text they are read as.
struct Decoding {
    const char* name;
    std::string raw;
    std::string text;
};
std::vector<Decoding> decodings();

// The time-out given to a program that hangs, and the most the call may then
// take: long enough on a loaded machine for the program to start what it starts.
struct HangLimits {
    double timeout_secs;
    double bound_secs;
};
HangLimits hang_limits();

// Whether process `pid` ends within `limit`; and ending it.
bool ends_within(long pid, std::chrono::milliseconds limit);
void end(long pid);

// True once this process has no child left to reap within `limit` (where the
// system keeps ended children until they are reaped; elsewhere at once).
bool no_child_left_within(std::chrono::milliseconds limit);

}  // namespace sv::test::process
