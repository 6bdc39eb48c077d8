// The notification-area icon: Shell_NotifyIconW, owned by a hidden window on
// a thread of its own ("sv-tray") whose loop hears the icon's clicks and the
// shell's restarts. The menu actions run on that thread; what they do to the
// main window is carried to the window's thread by the window itself.
#include "thread.hpp"
#include "tray.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include "utf16.hpp"
#include "failure_note.hpp"

namespace sv::platform {
namespace {

using namespace std::chrono_literals;

constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;  // the shell's news about the icon
constexpr UINT kStopMessage = WM_APP + 2;  // stop() from another thread
constexpr UINT_PTR kRetryTimer = 1;
// At log-on the program may start before the shell takes icons (an add then
// fails or times out): it is tried again for a while, and TaskbarCreated
// brings it in whenever the shell comes up later.
constexpr UINT kRetryMs = 2000;
constexpr int kRetries = 15;

struct TrayState {
    std::wstring window_class;
    std::wstring tooltip;
    std::wstring icon_path;
    unsigned fallback_rgb = 0;
    std::vector<TrayItem> items;
    UINT taskbar_created = 0;

    // Written by the tray thread before `ready`, read-only afterwards.
    HWND hwnd = nullptr;
    DWORD thread_id = 0;

    // The tray thread's own.
    HICON icon = nullptr;
    HMENU menu = nullptr;
    bool added = false;
    bool version4 = false;
    int retries = 0;

    std::atomic<bool> shown{false};
    std::atomic<bool> stopped{false};

    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;      // the thread's set-up is over, with or without a window
    bool abandoned = false;  // the creator gave up waiting for it
    bool ended = false;      // the loop is over and the icon removed
};

// The name debuggers and crash dumps show. Looked up at run time: Windows 10
// before version 1607 does not have it, and a missing import would keep the
// program from starting at all.
void name_this_thread(const wchar_t* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto* fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(::GetCurrentThread(), name);
}

// A square of one colour, drawn with GDI; an all-zero mask keeps every pixel.
HICON plain_icon(unsigned rgb, int cx, int cy) {
    HDC screen = ::GetDC(nullptr);
    if (!screen) return nullptr;
    HBITMAP colour = ::CreateCompatibleBitmap(screen, cx, cy);
    HDC dc = ::CreateCompatibleDC(screen);
    HICON icon = nullptr;
    if (colour && dc) {
        HGDIOBJ old = ::SelectObject(dc, colour);
        HBRUSH brush = ::CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
        RECT all{0, 0, cx, cy};
        ::FillRect(dc, &all, brush);
        ::DeleteObject(brush);
        ::SelectObject(dc, old);
        std::vector<BYTE> zeros(static_cast<std::size_t>((cx + 15) / 16 * 2 * cy), 0);  // rows are word-aligned
        if (HBITMAP mask = ::CreateBitmap(cx, cy, 1, 1, zeros.data())) {
            ICONINFO info{};
            info.fIcon = TRUE;
            info.hbmMask = mask;
            info.hbmColor = colour;
            icon = ::CreateIconIndirect(&info);
            ::DeleteObject(mask);
        }
    }
    if (dc) ::DeleteDC(dc);
    if (colour) ::DeleteObject(colour);
    ::ReleaseDC(nullptr, screen);
    return icon;
}

// The icon file at the notification area's size (the file's best entry for
// it), or the plain square when the file is missing or not an icon.
HICON load_icon(const std::wstring& path, unsigned fallback_rgb) {
    const int cx = ::GetSystemMetrics(SM_CXSMICON);
    const int cy = ::GetSystemMetrics(SM_CYSMICON);
    if (!path.empty()) {
        if (HANDLE h = ::LoadImageW(nullptr, path.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE))
            return static_cast<HICON>(h);
    }
    return plain_icon(fallback_rgb, cx > 0 ? cx : 16, cy > 0 ? cy : 16);
}

HMENU build_menu(const std::vector<TrayItem>& items) {
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // '&' marks a menu's access key; the label is shown as it is.
        std::wstring label;
        for (wchar_t c : win::widen(items[i].label)) {
            label += c;
            if (c == L'&') label += L'&';
        }
        ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), label.c_str());
    }
    // The item a click on the icon runs, in bold.
    if (!items.empty()) ::SetMenuDefaultItem(menu, 1, FALSE);
    return menu;
}

NOTIFYICONDATAW icon_data(const TrayState& st) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = st.hwnd;
    nid.uID = kIconId;
    return nid;
}

bool add_icon(TrayState& st) {
    NOTIFYICONDATAW nid = icon_data(st);
    // NIF_SHOWTIP: with version 4 the shell shows the tooltip only when asked.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = st.icon;
    std::size_t n = st.tooltip.size();
    const std::size_t room = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
    if (n > room) {
        n = room;
        if (n > 0 && st.tooltip[n - 1] >= 0xD800 && st.tooltip[n - 1] <= 0xDBFF) --n;  // no half of a pair
    }
    std::wmemcpy(nid.szTip, st.tooltip.data(), n);
    nid.szTip[n] = L'\0';
    if (!::Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    // Version 4: the event in the low word, the icon's anchor point in wParam,
    // the keyboard's selections as their own events.
    nid.uVersion = NOTIFYICON_VERSION_4;
    st.version4 = ::Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    return true;
}

void try_add(TrayState& st) {
    st.added = add_icon(st);
    st.shown = st.added;
    if (st.added)
        ::KillTimer(st.hwnd, kRetryTimer);
    else if (st.retries < kRetries)
        ::SetTimer(st.hwnd, kRetryTimer, kRetryMs, nullptr);
}

void remove_icon(TrayState& st) {
    ::KillTimer(st.hwnd, kRetryTimer);
    if (!st.added) return;
    NOTIFYICONDATAW nid = icon_data(st);
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    st.added = false;
    st.shown = false;
}

void run_item(TrayState& st, std::size_t index) {
    if (st.stopped || index >= st.items.size()) return;
    // A copy: the action may stop the tray.
    std::function<void()> action = st.items[index].action;
    if (!action) return;
    try {
        action();
    } catch (...) {
        // Tray actions are cosmetic: noted, and the tray goes on.
        note_caught("tray: menu item");
    }
}

void show_menu(TrayState& st, POINT at) {
    if (!st.menu || st.stopped) return;
    // The menu's window must be in the foreground, or it stays up when the
    // user clicks elsewhere.
    ::SetForegroundWindow(st.hwnd);
    UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
    flags |= ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const int command = static_cast<int>(::TrackPopupMenuEx(st.menu, flags, at.x, at.y, st.hwnd, nullptr));
    // Lets the menu's loop end cleanly, so the next menu opens at the first click.
    ::PostMessageW(st.hwnd, WM_NULL, 0, 0);
    if (command > 0) run_item(st, static_cast<std::size_t>(command - 1));
}

void on_icon(TrayState& st, WPARAM wp, LPARAM lp) {
    POINT at{};
    UINT event = 0;
    if (st.version4) {
        event = LOWORD(lp);
        at.x = GET_X_LPARAM(wp);
        at.y = GET_Y_LPARAM(wp);
    } else {
        event = static_cast<UINT>(lp);
        ::GetCursorPos(&at);
    }
    switch (event) {
    case NIN_SELECT:     // a click (version 4)
    case NIN_KEYSELECT:  // Enter or Space on the icon
    case WM_LBUTTONDBLCLK:
        run_item(st, 0);
        break;
    case WM_CONTEXTMENU:  // a right click or the keyboard's menu key (version 4)
        show_menu(st, at);
        break;
    case WM_LBUTTONUP:
        if (!st.version4) run_item(st, 0);
        break;
    case WM_RBUTTONUP:
        if (!st.version4) show_menu(st, at);
        break;
    default:
        break;
    }
}

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* st = reinterpret_cast<TrayState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!st) return ::DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == st->taskbar_created && msg != 0) {
        // The shell (re)started. Delete first: an add fails while the shell
        // still has the old icon.
        if (!st->stopped) {
            NOTIFYICONDATAW nid = icon_data(*st);
            ::Shell_NotifyIconW(NIM_DELETE, &nid);
            st->retries = 0;
            try_add(*st);
        }
        return 0;
    }
    switch (msg) {
    case kIconMessage:
        on_icon(*st, wp, lp);
        return 0;
    case WM_TIMER:
        if (wp == kRetryTimer) {
            ++st->retries;
            ::KillTimer(hwnd, kRetryTimer);
            if (!st->stopped && !st->added) try_add(*st);
        }
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;  // never holds up a log-off or shut-down
    case WM_CLOSE:
        // Sent to every top-level window of the process by a polite kill; the
        // icon stays as long as the program runs.
        return 0;
    case kStopMessage:
        ::DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        remove_icon(*st);
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
}

HWND create_window(TrayState& st) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = tray_proc;
    wc.hInstance = instance;
    wc.lpszClassName = st.window_class.c_str();
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    // A hidden top-level window, not a message-only one: TaskbarCreated is
    // broadcast to top-level windows only.
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, st.window_class.c_str(), st.tooltip.c_str(), WS_POPUP, 0, 0, 0,
                                  0, nullptr, nullptr, instance, &st);
    // A program run with administrator rights still hears the shell's restart.
    if (hwnd && st.taskbar_created) ::ChangeWindowMessageFilterEx(hwnd, st.taskbar_created, MSGFLT_ALLOW, nullptr);
    return hwnd;
}

void tray_thread(std::shared_ptr<TrayState> st) {
    name_this_thread(L"sv-tray");
    HWND hwnd = create_window(*st);
    if (hwnd) {
        st->hwnd = hwnd;
        st->thread_id = ::GetCurrentThreadId();
        st->icon = load_icon(st->icon_path, st->fallback_rgb);
        st->menu = build_menu(st->items);
        try_add(*st);
    }
    bool abandoned = false;
    {
        std::lock_guard lock(st->mu);
        st->ready = true;
        abandoned = st->abandoned;
    }
    st->cv.notify_all();
    if (hwnd) {
        if (abandoned) ::DestroyWindow(hwnd);
        MSG m;
        while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&m);
            ::DispatchMessageW(&m);
        }
        if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
        if (st->menu) ::DestroyMenu(st->menu);
        if (st->icon) ::DestroyIcon(st->icon);
    }
    {
        std::lock_guard lock(st->mu);
        st->ended = true;
    }
    st->cv.notify_all();
}

class WinTray final : public Tray {
public:
    explicit WinTray(std::shared_ptr<TrayState> st) : st_(std::move(st)) {}
    ~WinTray() override { stop(); }

    void stop() override {
        if (st_->stopped.exchange(true)) return;
        if (::GetCurrentThreadId() == st_->thread_id) {
            // From one of the tray's own actions ("종료" ends the process right
            // after): the icon goes now; the loop ends once the action returns.
            ::DestroyWindow(st_->hwnd);
            return;
        }
        ::PostMessageW(st_->hwnd, kStopMessage, 0, 0);
        std::unique_lock lock(st_->mu);
        st_->cv.wait_for(lock, 3s, [this] { return st_->ended; });
    }

    bool shown() override { return !st_->stopped && st_->shown; }

private:
    const std::shared_ptr<TrayState> st_;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const std::string& id, const std::string& tooltip, const std::string& icon_path,
                                  unsigned fallback_rgb, std::vector<TrayItem> items) {
    auto st = std::make_shared<TrayState>();
    st->window_class = L"sv-tray:" + win::widen(id);
    st->tooltip = win::widen(tooltip);
    st->icon_path = win::widen(icon_path);
    st->fallback_rgb = fallback_rgb;
    st->items = std::move(items);
    st->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    try {
        // Detached: the icon's thread never keeps the process alive.
        run_detached([st] { tray_thread(st); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(st->mu);
    // A shell that does not answer must not hold the caller for ever.
    if (!st->cv.wait_for(lock, 5s, [&] { return st->ready; })) {
        st->abandoned = true;
        return nullptr;
    }
    if (!st->hwnd) return nullptr;
    lock.unlock();
    return std::make_unique<WinTray>(std::move(st));
}

}  // namespace sv::platform
