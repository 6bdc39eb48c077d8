// A small log of the failures the program handles or swallows, for whoever
// looks into a PC's trouble later: the desktop app's in a file of the user's
// state folder, bounded (names::LOG_*), the console roles' on standard error.
// A note says where and what kind of failure; never a password, key or cookie
// (whatever a caller names as secret is masked, and nothing logs a request's
// body). Logging is best effort: it never throws, never waits for the disk
// (no flush to it), and a note that cannot be written is dropped.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace sv::core::log {

// Notes go to the file `path` from now on (the desktop app), and so do the
// platform backend's (sv::platform::note_caught).
void to_file(const std::string& path);
// Notes go to standard error (the console roles), the backend's too.
void to_standard_error();
// Notes are dropped, as they are before a role chooses.
void to_nowhere();

// The desktop app's log file in this user's state folder; "" when the system
// gives none.
std::string desktop_log_file();

// One note: `where` a fixed name of the place, `what` the failure. Every
// occurrence of each of `secrets` in `what` is masked.
void note(std::string_view where, std::string_view what, const std::vector<std::string>& secrets = {}) noexcept;

// Inside a catch block: notes the exception being handled (its kind and message).
void note_caught(std::string_view where, const std::vector<std::string>& secrets = {}) noexcept;

// "Kind: message" of an exception (error_kind), for a note.
std::string describe(const std::exception_ptr& e);

}  // namespace sv::core::log
