// The desktop role: first content, main window, closing, after-start routine, tray.
#pragma once

#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "desktop.hpp"
#include "services.hpp"
#include "tray.hpp"
#include "window.hpp"
#include "names.hpp"

namespace sv::core {

class Api;

// What the start flow needs from outside; the defaults are the real facilities,
// tests put a fake window and tray in. The services are handed to the bridge too.
struct Desktop : Services {
    std::function<std::shared_ptr<Window>(const WindowSettings&)> make_window =
        [](const WindowSettings& s) -> std::shared_ptr<Window> { return create_window(s); };
    std::function<std::shared_ptr<sv::platform::Tray>(const std::string&, const std::string&, const std::string&,
                                                     unsigned, std::vector<sv::platform::TrayItem>)>
        make_tray = sv::platform::create_tray;
    std::function<bool(const std::string&)> set_clipboard = sv::platform::set_clipboard_text;
    std::function<void(int)> quit = [](int s) { sv::platform::quit_now(s); };
    // False when another desktop app of this user runs already (it has been
    // asked to come forward); the callback runs when a later start asks this one.
    std::function<bool(std::function<void()>)> claim_instance = [](std::function<void()> on_second_start) {
        return sv::platform::claim_single_instance("kr.selvarin.Desktop", std::move(on_second_start));
    };
    int wait_secs = names::START_WAIT_SECS;
};

// Runs the desktop app until its window's event loop ends; 0 then.
int gui();
int gui(Desktop& d);

// What the tray's texts::TRAY_COPY_ADDRESS puts on the clipboard: the address other PCs use.
std::string copy_address(const std::function<std::string()>& url_getter);

// Builds the tray for `window`; nullptr when no tray is available.
std::shared_ptr<sv::platform::Tray> make_tray(Desktop& d, std::shared_ptr<Window> window,
                                             std::function<std::string()> url_getter);

// What the desktop role does with an error that left gui(): the start-up error
// file, the message box, status 1.
int report_startup_failure(const std::exception& e);
// Only the start-up error file's part of it, for a failure the window itself
// shows (its engine gone for good); nothing is thrown.
void record_startup_failure(const std::exception& e) noexcept;

// Writes the start-up error file's text `text`: in the installation folder,
// or, when that is not writable (an ordinary user's, on Windows), in this
// user's own folder of the program. The path written, or "" when neither could be.
std::string write_startup_error(const std::string& text);

// The start-up error file's content for an error of `kind` at local time `when`.
std::string startup_error_text(const std::string& kind, const std::string& message, std::time_t when);

}  // namespace sv::core
