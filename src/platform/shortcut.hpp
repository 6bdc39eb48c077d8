// The desktop shortcut that opens an address in the browser.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <string>
#include <system_error>

namespace sv::platform {

// The part of writing a desktop shortcut that failed.
enum class ShortcutStep { folder, file };

// A desktop shortcut that could not be written: the step, the folder or file it
// concerns, and why (code() compares equal to std::errc values).
struct ShortcutError : std::system_error {
    ShortcutError(ShortcutStep s, const std::string& p, std::error_code ec)
        : std::system_error(ec, p), step(s), path(p) {}
    ShortcutStep step;
    std::string path;
};

// Writes a shortcut named `name` that opens `url` in the browser, in the user's
// desktop folder as this desktop defines it, creating that one folder level when
// it is missing, and replacing a shortcut of the same name. Returns the full path
// of the file written. Throws ShortcutError.
std::string write_desktop_shortcut(const std::string& name, const std::string& url);

}  // namespace sv::platform
