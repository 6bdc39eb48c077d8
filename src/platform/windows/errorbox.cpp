// The modal error boxes (one that only tells, one that asks yes or no), or
// standard error where nothing can show one.
#include "console.hpp"
#include "desktop.hpp"

#include <string>

#include <windows.h>

#include "utf16.hpp"

namespace sv::platform {
namespace {

void print_error(const std::string& caption, const std::string& text) {
    write_stderr(caption + "\n" + text + "\n");
}

// A service, or a program started by the task scheduler without a logged-on
// user, runs in a window station the user never sees: a box there would wait
// for a click that cannot come.
bool station_visible() {
    HWINSTA station = ::GetProcessWindowStation();
    if (!station) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

void show_error_box(const std::string& caption, const std::string& text) {
    if (!station_visible()) {
        print_error(caption, text);
        return;
    }
    // No owner window: the box comes to the front and stays above the others,
    // so a start-up failure is not hidden behind whatever the user has open.
    const int answer = ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                                     MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    // 0 or -1: no box could be shown (no desktop to show it on, for one).
    if (answer <= 0) print_error(caption, text);
}

bool ask_error_box(const std::string& caption, const std::string& text) {
    if (station_visible()) {
        const int answer = ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                                         MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
        if (answer > 0) return answer == IDYES;
    }
    print_error(caption, text);
    return false;
}

}  // namespace sv::platform
