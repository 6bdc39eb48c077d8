// Failures a backend swallows where nothing may unwind (the C main loop, a COM
// callback, the window procedure), handed to the note the core sets up, so that
// none is lost without a trace. Written once for every backend (common/).
#pragma once

#include <exception>

namespace sv::platform {

// Receives where it happened (a fixed name) and what was caught.
using FailureNote = void (*)(const char* where, std::exception_ptr what) noexcept;

// Where notes go from now on; nullptr drops them (as before any is set).
void set_failure_note(FailureNote note) noexcept;

// Inside a catch block: hands the exception being handled to the note.
void note_caught(const char* where) noexcept;

}  // namespace sv::platform
