// One desktop app per user session. A named mutex in the session's own
// namespace says that one runs; the first keeps a message-only window, made on
// the thread that goes on to run the main window's loop, which a later start
// finds by its class and asks, with a registered message, to come forward.
// The first also waits on an event in the global namespace, which the
// installer sets to have the desktop app of every session end before it
// replaces the program's files (it holds selvarin.exe open while it runs).
#include "desktop.hpp"
#include "thread.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include <windows.h>
#include <sddl.h>

#include "utf16.hpp"
#include "failure_note.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

// A later start looks this long for the first's window: the first makes it
// right after the mutex, but may be slow to be scheduled on a busy PC.
constexpr auto kFindFor = 5s;

struct Listener {
    UINT message = 0;
    std::function<void()> on_second_start;
};

LRESULT CALLBACK listener_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* l = reinterpret_cast<Listener*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (l && l->message != 0 && msg == l->message) {
        try {
            if (l->on_second_start) l->on_second_start();
        } catch (...) {
            // Bringing the window forward is cosmetic.
            note_caught("instance: second start");
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// The first start's ear, on the calling thread: its messages are dispatched by
// whatever loop that thread runs, so the callback runs there once it does.
void listen(const std::wstring& window_class, UINT message, std::function<void()> on_second_start) {
    if (message == 0) return;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = listener_proc;
    wc.hInstance = instance;
    wc.lpszClassName = window_class.c_str();
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    // Lives as long as the process, like the window.
    auto* l = new Listener{message, std::move(on_second_start)};
    HWND hwnd = ::CreateWindowExW(0, window_class.c_str(), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, l);
    if (!hwnd) {
        delete l;
        return;
    }
    // A first start with administrator rights (say, right after the installer)
    // still hears a later ordinary one.
    ::ChangeWindowMessageFilterEx(hwnd, message, MSGFLT_ALLOW, nullptr);
}

// Ends this process, as the tray's "종료" does, once the installer sets the
// event `name`. Every user may wait for it; only SYSTEM and the
// administrators may set it, so no user can end another's app.
void end_when_the_installer_asks(const std::wstring& name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // SYNCHRONIZE (0x100000) for Everyone.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100000;;;WD)",
                                                                SDDL_REVISION_1, &sd, nullptr))
        return;
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE event = ::CreateEventW(&sa, TRUE, FALSE, name.c_str());
    ::LocalFree(sd);
    // Made by another session's app already: this user may only wait for it.
    if (!event) event = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
    if (!event) return;
    try {
        run_detached([event] {
            if (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) quit_now(0);
        });
    } catch (const std::system_error&) {
        ::CloseHandle(event);
    }
}

// Object names take no backslash after the namespace's own.
std::wstring object_name(const std::string& id) {
    std::wstring name = win::widen(id);
    for (wchar_t& c : name)
        if (c == L'\\') c = L'_';
    return name;
}

}  // namespace

bool claim_single_instance(const std::string& id, std::function<void()> on_second_start) {
    const std::wstring name = object_name(id);
    const std::wstring mutex_name = L"Local\\" + name;
    const std::wstring window_class = L"sv-instance:" + name;
    const UINT message = ::RegisterWindowMessageW((L"sv-second-start:" + name).c_str());
    const auto until = std::chrono::steady_clock::now() + kFindFor;
    for (;;) {
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
        // Nothing to tell by: better a second window than none.
        if (!mutex) return true;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            // The first. The handle stays open for the life of the process: the
            // name exists exactly as long as some start holds it.
            listen(window_class, message, std::move(on_second_start));
            end_when_the_installer_asks(L"Global\\" + name + L".quit");
            return true;
        }
        ::CloseHandle(mutex);
        if (HWND first = ::FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr)) {
            // This start was the user's doing, so it may hand the right to take
            // the foreground on to the first, which then comes to the front.
            DWORD pid = 0;
            ::GetWindowThreadProcessId(first, &pid);
            if (pid) ::AllowSetForegroundWindow(pid);
            // Posted, not sent: the first answers once its loop runs, and this
            // start never waits on it.
            if (message) ::PostMessageW(first, message, 0, 0);
            return false;
        }
        // The first has not made its window yet, or is ending (then the name
        // goes with it and the next round makes this start the first).
        if (std::chrono::steady_clock::now() >= until) return false;
        ::Sleep(50);
    }
}

}  // namespace sv::platform
