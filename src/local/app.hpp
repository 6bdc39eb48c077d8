// The desktop role.
#pragma once

#include <ctime>
#include <exception>
#include <string>

namespace sv_app {

// Runs the desktop app until its window's event loop ends; 0 then.
int gui();

// What the desktop role does with an error that left gui(): the start-up error
// file, the message box, status 1.
int report_startup_failure(const std::exception& e);

// The start-up error file's content for `e` at local time `when`.
std::string startup_error_text(const std::string& kind, const std::string& message, std::time_t when);

}  // namespace sv_app
