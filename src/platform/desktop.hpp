// The desktop around the window: boxes, the clipboard, the browser, one app per session.
// Each backend (src/platform/<os>/) implements it; the core sees no OS header.
#pragma once

#include <functional>
#include <string>

namespace sv::platform {

// Modal error box with no owner window; on standard error when there is no display.
void show_error_box(const std::string& caption, const std::string& text);
// The same box with a yes and a no button, asking what `text` asks; true when
// the user answers yes. On standard error, and false, when there is no display.
bool ask_error_box(const std::string& caption, const std::string& text);

// Puts text on the clipboard; false when the clipboard cannot be had (nothing shown).
bool set_clipboard_text(const std::string& text);

// Opens an http(s) address in the user's own browser, not waited for; false
// when it could not be handed over.
bool open_in_browser(const std::string& url);

// Makes this the only desktop app of the user's session. When one runs already,
// it is asked to come forward and false is returned; `on_second_start` runs (on
// the window's thread, once its loop runs) each time a later start asks. True,
// and no uniqueness, where the session offers no way to tell. On Windows the
// one that claims it also ends at once when the installer asks every running
// desktop app to (it replaces the program's files; "Global\<id>.quit").
bool claim_single_instance(const std::string& id, std::function<void()> on_second_start);

// Ends the process at once with `status`, without clean-up.
[[noreturn]] void quit_now(int status);

}  // namespace sv::platform
