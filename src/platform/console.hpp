// The console of the console roles: lines in, UTF-8 out, endings held.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv::platform {

bool stdin_is_terminal();
// Reads one line from standard input without the line break; nullopt at the end
// of the input, and when a request to end the process is held (EndingHeld;
// ending_requested() tells the two apart). With `no_echo` and a terminal, the
// typed characters are not shown, also once the process is continued after a
// stop (Ctrl-Z, fg: the shell turns echo back on), and the terminal's settings
// are restored however the read ends.
std::optional<std::string> read_line(bool no_echo);

// While one lives (in any thread), a request to end the process from its
// terminal, console or session (Ctrl-C, Ctrl-Break, closing the terminal or the
// console window, a plain kill) does not end it at once: it is held, a
// read_line under way or to come returns nullopt, and when the last one goes
// the process ends as the request would have ended it. For work that must be
// finished or undone whole first. A request the process ignores stays ignored.
class EndingHeld {
public:
    EndingHeld();
    ~EndingHeld();  // the last one may end the process
    EndingHeld(const EndingHeld&) = delete;
    EndingHeld& operator=(const EndingHeld&) = delete;
};
// True once a request to end the process is held.
bool ending_requested();
// Makes standard output and error write UTF-8 (a no-op where they already do).
// On Windows a program with no usable standard handles gets a console of its own.
void console_utf8();
// Whether this process's console window goes when the process ends: one it
// made for itself, or the one the system made for it alone (started from the
// Start menu, or by a double click). Its last lines are lost with it. Known
// once console_utf8 has run; false where a terminal stays (Linux).
bool console_closes_with_process();
// Writes UTF-8 text to standard output or error at once (unbuffered, also
// through a pipe), as the console shows it: a console that is not UTF-8 gets
// it in its own form, a pipe or file the UTF-8 bytes.
void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);

// The program's command-line arguments as UTF-8, the program itself first,
// whatever code page the system hands `argv` in.
std::vector<std::string> arguments(int argc, char** argv);

}  // namespace sv::platform
