// The error box that asks a yes-or-no question (the start-up failure that
// offers a remedy), or standard error where nothing can show it.
#include "platform.hpp"

#include <string>

#include <windows.h>

#include "utf16.hpp"

namespace sv_platform {
namespace {

// A program without a visible window station (a service, a task run without
// a logged-on user) would wait forever for an answer nobody can give.
bool station_visible() {
    HWINSTA station = ::GetProcessWindowStation();
    if (!station) return false;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

bool ask_error_box(const std::string& caption, const std::string& text) {
    if (station_visible()) {
        const int answer = ::MessageBoxW(nullptr, win::widen(text).c_str(), win::widen(caption).c_str(),
                                         MB_YESNO | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
        if (answer != 0) return answer == IDYES;
    }
    write_stderr(caption + "\n" + text + "\n");
    return false;
}

}  // namespace sv_platform
