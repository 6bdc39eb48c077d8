// The main window: a Win32 window that holds the WebView2 host
// (webview2_host.cpp). Here are the window itself and its procedure, the
// queue and timers that carry work to its thread, its sizes, the save
// dialog, and the text shown in place of the page once the engine is gone.
#include "desktop.hpp"
#include "web_view.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "resource_ids.h"
#include "sv_text.hpp"
#include "utf16.hpp"
#include "webview2_host.hpp"
#include "webview2_loader.hpp"
#include "failure_note.hpp"

namespace sv::platform::win {
namespace {

using namespace wv2;

// A cold start of the runtime takes a few seconds; far more means it is stuck.
constexpr DWORD CREATE_TIMEOUT_MS = 60000;
// The control that shows the core's text once the engine is gone for good.
constexpr int FAILURE_TEXT_ID = 100;

// ---------------------------------------------------------------- the window's thread

// The message that carries queued work to the window's thread.
const UINT WM_SV_RUN = ::RegisterWindowMessageW(L"Selvarin.WindowThread.Run");

void run_queued(WindowState& st) {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(st.mu);
        work.swap(st.queue);
    }
    for (auto& fn : work) {
        try {
            fn();
        } catch (...) {
            note_caught("window: work posted to the window");
        }
    }
}


// ---------------------------------------------------------------- sizes

UINT dpi_of(HWND hwnd) {
    const UINT dpi = hwnd ? ::GetDpiForWindow(hwnd) : ::GetDpiForSystem();
    return dpi ? dpi : 96;
}

constexpr DWORD STYLE = WS_OVERLAPPEDWINDOW;
constexpr DWORD EX_STYLE = 0;

// The outer size of a window whose client area is `w` x `h` logical pixels,
// at `dpi`, made to fit `work` (a monitor's work area).
SIZE outer_size(int w, int h, UINT dpi, const RECT& work) {
    RECT r{0, 0, MulDiv(w, static_cast<int>(dpi), 96), MulDiv(h, static_cast<int>(dpi), 96)};
    ::AdjustWindowRectExForDpi(&r, STYLE, FALSE, EX_STYLE, dpi);
    SIZE s{r.right - r.left, r.bottom - r.top};
    s.cx = std::min<LONG>(s.cx, work.right - work.left);
    s.cy = std::min<LONG>(s.cy, work.bottom - work.top);
    return s;
}

RECT work_area(HWND hwnd) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    HMONITOR m = hwnd ? ::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
                      : ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    if (m && ::GetMonitorInfoW(m, &mi)) return mi.rcWork;
    RECT r{0, 0, 1024, 768};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
    return r;
}

}  // namespace

// Runs `fn` on the window's thread, later; dropped once the window is gone.
void post(const StatePtr& st, std::function<void()> fn) {
    HWND hwnd;
    {
        std::lock_guard lock(st->mu);
        if (st->destroyed || !st->hwnd) return;
        st->queue.push_back(std::move(fn));
        hwnd = st->hwnd;
    }
    ::PostMessageW(hwnd, WM_SV_RUN, 0, 0);
}

// Runs `fn` on this thread after `ms`, unless the window is gone by then.
void later(const StatePtr& st, UINT ms, std::function<void()> fn) {
    if (!st->hwnd) return;
    const UINT_PTR id = st->next_timer++;
    st->timers[id] = std::move(fn);
    if (!::SetTimer(st->hwnd, id, ms, nullptr)) st->timers.erase(id);
}

// Where a download goes is the user's choice, asked with the core's texts; the
// system's save dialog asks before it replaces a file. `suggested`: the
// runtime's own choice of path, whose name and folder the dialog starts with.
std::optional<std::wstring> ask_save_path(HWND owner, const WebViewClient::SaveDialog& texts,
                                          const std::wstring& suggested) {
    Com<IFileSaveDialog> dialog;
    if (FAILED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                  reinterpret_cast<void**>(dialog.put()))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_NOREADONLYRETURN);
    dialog->SetTitle(widen(texts.title).c_str());
    dialog->SetOkButtonLabel(widen(texts.accept).c_str());
    const auto cut = suggested.find_last_of(L"\\/");
    if (cut != std::wstring::npos) {
        dialog->SetFileName(suggested.substr(cut + 1).c_str());
        Com<IShellItem> folder;
        if (SUCCEEDED(::SHCreateItemFromParsingName(suggested.substr(0, cut).c_str(), nullptr, IID_IShellItem,
                                                    reinterpret_cast<void**>(folder.put()))))
            dialog->SetFolder(folder.get());
    } else if (!suggested.empty()) {
        dialog->SetFileName(suggested.c_str());
    }
    if (dialog->Show(owner) != S_OK) return std::nullopt;
    Com<IShellItem> chosen;
    if (FAILED(dialog->GetResult(chosen.put())) || !chosen) return std::nullopt;
    PWSTR path = nullptr;
    if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
    std::wstring out = path;
    ::CoTaskMemFree(path);
    return out;
}

namespace {

// ---------------------------------------------------------------- the text in place of the page

// The failure text fills the client area less a margin; the message font of
// the system, somewhat larger, at the window's scale.
void layout_failure(WindowState& st) {
    if (!st.failure_text) return;
    RECT rc{};
    ::GetClientRect(st.hwnd, &rc);
    const int margin = MulDiv(48, static_cast<int>(dpi_of(st.hwnd)), 96);
    ::MoveWindow(st.failure_text, margin, margin, std::max(0L, rc.right - 2 * margin),
                 std::max(0L, rc.bottom - 2 * margin), TRUE);
}

void show_failure_text(WindowState& st, const std::string& text) {
    drop_engine(st);
    if (!st.failure_text) {
        st.failure_text = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, 0,
                                            0, 0, st.hwnd, reinterpret_cast<HMENU>(FAILURE_TEXT_ID),
                                            ::GetModuleHandleW(nullptr), nullptr);
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_of(st.hwnd))) {
            metrics.lfMessageFont.lfHeight = metrics.lfMessageFont.lfHeight * 3 / 2;
            st.failure_font = ::CreateFontIndirectW(&metrics.lfMessageFont);
        }
        if (st.failure_text && st.failure_font)
            ::SendMessageW(st.failure_text, WM_SETFONT, reinterpret_cast<WPARAM>(st.failure_font), TRUE);
    }
    // The control breaks lines at CR LF.
    std::string lines;
    for (char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    ::SetWindowTextW(st.failure_text, widen(lines).c_str());
    layout_failure(st);
    ::InvalidateRect(st.hwnd, nullptr, TRUE);
}

// ---------------------------------------------------------------- the window

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* st = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!st) return ::DefWindowProcW(hwnd, msg, wp, lp);
    try {
        if (msg == WM_SV_RUN) {
            run_queued(*st);
            return 0;
        }
        switch (msg) {
            case WM_SIZE:
                if (st->controller) {
                    fit_controller(*st);
                    st->controller->put_IsVisible(wp == SIZE_MINIMIZED ? FALSE : TRUE);
                }
                layout_failure(*st);
                return 0;
            case WM_CTLCOLORSTATIC:
                // The failure text on the window's own background.
                ::SetBkColor(reinterpret_cast<HDC>(wp), ::GetSysColor(COLOR_WINDOW));
                ::SetTextColor(reinterpret_cast<HDC>(wp), ::GetSysColor(COLOR_WINDOWTEXT));
                return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
            case WM_SHOWWINDOW:
                if (st->controller) st->controller->put_IsVisible(wp ? TRUE : FALSE);
                break;
            case WM_MOVE:
            case WM_MOVING:
                if (st->controller) st->controller->NotifyParentWindowPositionChanged();
                break;
            case WM_SETFOCUS:
                if (st->controller) st->controller->MoveFocus(0);
                return 0;
            case WM_GETMINMAXINFO: {
                // The minimum size, but never more than the monitor offers (at
                // 150 % a small laptop has less than 900 x 600 logical pixels).
                const SIZE s = outer_size(st->settings.min_width, st->settings.min_height, dpi_of(hwnd),
                                          work_area(hwnd));
                auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
                mm->ptMinTrackSize.x = s.cx;
                mm->ptMinTrackSize.y = s.cy;
                return 0;
            }
            case WM_DPICHANGED: {
                const auto* r = reinterpret_cast<const RECT*>(lp);
                ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                               SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case WM_TIMER: {
                ::KillTimer(hwnd, wp);
                auto it = st->timers.find(wp);
                if (it == st->timers.end()) return 0;
                auto fn = std::move(it->second);
                st->timers.erase(it);
                fn();
                return 0;
            }
            case WM_CLOSE:
                // The core decides: it hides the window instead.
                if (st->client && st->client->closing()) return 0;
                ::DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY: {
                {
                    std::lock_guard lock(st->mu);
                    st->destroyed = true;
                    st->queue.clear();
                }
                st->until_ready.clear();
                st->timers.clear();
                drop_engine(*st);
                if (st->failure_font) ::DeleteObject(std::exchange(st->failure_font, nullptr));
                if (st->loop_running) ::PostQuitMessage(0);
                return 0;
            }
            case WM_NCDESTROY: {
                ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                {
                    std::lock_guard lock(st->mu);
                    st->hwnd = nullptr;
                }
                auto keep = std::move(st->self);  // the state may end with this scope
                return ::DefWindowProcW(hwnd, msg, wp, lp);
            }
            default:
                break;
        }
    } catch (...) {
        // Nothing may unwind through the system's message dispatch.
        note_caught("window: message");
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

constexpr const wchar_t* WINDOW_CLASS = L"SelvarinMainWindow";

HICON app_icon(int size_metric_x, int size_metric_y) {
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(SV_IDI_APP), IMAGE_ICON,
                                           ::GetSystemMetrics(size_metric_x), ::GetSystemMetrics(size_metric_y),
                                           LR_DEFAULTCOLOR));
}

HWND make_window(const StatePtr& st) {
    // Painted in the page's colour until the web view is there, which takes a
    // moment while its runtime starts; the one window of the process sets it.
    const unsigned rgb = st->settings.background_rgb;
    static const bool registered = [rgb] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hIcon = app_icon(SM_CXICON, SM_CYICON);
        wc.hIconSm = app_icon(SM_CXSMICON, SM_CYSMICON);
        wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = ::CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
        wc.lpszClassName = WINDOW_CLASS;
        return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    if (!registered) return nullptr;
    const RECT work = work_area(nullptr);
    const SIZE size = outer_size(st->settings.width, st->settings.height, dpi_of(nullptr), work);
    const int x = work.left + (work.right - work.left - size.cx) / 2;
    const int y = work.top + (work.bottom - work.top - size.cy) / 2;
    HWND hwnd = ::CreateWindowExW(EX_STYLE, WINDOW_CLASS, widen(st->settings.title).c_str(), STYLE, x, y, size.cx,
                                  size.cy, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return nullptr;
    {
        std::lock_guard lock(st->mu);
        st->hwnd = hwnd;
    }
    st->self = st;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(st.get()));
    return hwnd;
}

// Runs this thread's messages until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, DWORD timeout_ms) {
    const ULONGLONG end = ::GetTickCount64() + timeout_ms;
    while (!done()) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) return false;
        ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                return done();
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
    return true;
}

// Browsing data per user (cookies then persist per user): the default beside
// the executable would be shared by every user of the PC. "" when the folder
// cannot be had: the runtime would then pick one of its own, beside the program.
std::wstring user_data_folder() {
    PWSTR base = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base)) && base && *base)
        out = std::wstring(base) + L"\\Selvarin";
    if (base) ::CoTaskMemFree(base);
    if (out.empty()) return out;
    ::CreateDirectoryW(out.c_str(), nullptr);
    const DWORD attributes = ::GetFileAttributesW(out.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
    return out;
}

class WinWebView final : public WebView {
public:
    explicit WinWebView(StatePtr st) : st_(std::move(st)) {}
    ~WinWebView() override { destroy(); }

    void load_url(const std::string& url) override { navigate(*st_, url); }

    void load_html(const std::string& html) override {
        st_->builtin_html = html;
        navigate(*st_, BUILTIN_ADDRESS);
    }

    void run_on_window_thread(std::function<void()> fn) override {
        if (::GetCurrentThreadId() == st_->thread) {
            fn();
            return;
        }
        post(st_, std::move(fn));
    }

    void run_later(int delay_ms, std::function<void()> fn) override {
        post(st_, [weak = WeakState(st_), delay_ms, fn = std::move(fn)]() mutable {
            if (auto st = weak.lock(); st && st->hwnd) later(st, static_cast<UINT>(delay_ms > 0 ? delay_ms : 0), std::move(fn));
        });
    }

    // Modal to the window (the page cannot be used meanwhile), and only once
    // the engine's event that asks has returned: the box's message loop is
    // not allowed inside it. A box that cannot be shown counts as yes.
    void ask(const std::string& title, const std::string& question, std::function<void(bool)> answer) override {
        post(st_, [weak = WeakState(st_), title, question, answer = std::move(answer)] {
            auto st = weak.lock();
            if (!st || !st->hwnd) return;
            const int r = ::MessageBoxW(st->hwnd, widen(question).c_str(), widen(title).c_str(),
                                        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1);
            if (st->hwnd) answer(r != IDNO);
        });
    }

    void show_failure(const std::string& text) override {
        on_window([text](WindowState& st) { show_failure_text(st, text); });
    }

    void show() override {
        on_window([](WindowState& st) { ::ShowWindow(st.hwnd, SW_SHOW); });
    }

    void restore() override {
        on_window([](WindowState& st) {
            if (::IsIconic(st.hwnd)) ::ShowWindow(st.hwnd, SW_RESTORE);
            ::ShowWindow(st.hwnd, SW_SHOW);
            ::SetForegroundWindow(st.hwnd);
            if (st.controller) st.controller->MoveFocus(0);
        });
    }

    void minimize() override {
        on_window([](WindowState& st) { ::ShowWindow(st.hwnd, SW_MINIMIZE); });
    }

    void hide() override {
        on_window([](WindowState& st) { ::ShowWindow(st.hwnd, SW_HIDE); });
    }

    void destroy() override {
        on_window([](WindowState& st) { ::DestroyWindow(st.hwnd); });
    }

    void run(std::function<void()> after) override {
        if (::GetCurrentThreadId() != st_->thread) throw WindowError(WindowFailure::wrong_thread);
        if (!st_->hwnd) return;
        if (after) post(st_, std::move(after));
        st_->loop_running = true;
        MSG msg;
        while (st_->hwnd && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        st_->loop_running = false;
    }

private:
    // Carried to the window's thread, at once when already there.
    template <typename F>
    void on_window(F f) {
        run_on_window_thread([weak = WeakState(st_), f] {
            auto st = weak.lock();
            if (st && st->hwnd) f(*st);
        });
    }

    StatePtr st_;
};

}  // namespace

}  // namespace sv::platform::win

namespace sv::platform {

using win::widen;

std::string builtin_address() { return win::BUILTIN_ADDRESS; }

std::shared_ptr<WebView> create_web_view(const WebViewSettings& settings, std::shared_ptr<WebViewClient> client) {
    using namespace win;
    using namespace wv2;
    // The window's thread is a single-threaded apartment for good: the
    // runtime calls back on it, and only while it pumps messages.
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (co == RPC_E_CHANGED_MODE) throw WindowError(WindowFailure::not_created);

    auto st = std::make_shared<WindowState>();
    st->thread = ::GetCurrentThreadId();
    st->client = std::move(client);
    st->settings = settings;

    // Nothing to start on: said before any window is made.
    {
        const FoundRuntime runtime = find_runtime();
        if (runtime.result == FoundRuntime::Result::none) throw WindowError(WindowFailure::no_runtime);
        if (runtime.result == FoundRuntime::Result::too_old) throw WindowError(WindowFailure::runtime_too_old);
    }
    // Without its own folder the runtime would keep the browsing data beside
    // the program, shared by every user of the PC (or fail there).
    st->data_folder = user_data_folder();
    if (st->data_folder.empty()) throw WindowError(WindowFailure::no_data_folder);
    if (!make_window(st)) throw WindowError(WindowFailure::not_created);
    // The environment is asked for first: with no runtime the window never shows.
    start_engine(st);
    const bool up = st->failure || pump_until([&] { return st->ready || st->failure.has_value(); }, CREATE_TIMEOUT_MS);
    if (!up || st->failure) {
        const WindowFailure kind = st->failure.value_or(WindowFailure::not_created);
        ::DestroyWindow(st->hwnd);
        throw WindowError(kind);
    }
    ::ShowWindow(st->hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(st->hwnd);
    return std::make_shared<WinWebView>(std::move(st));
}

bool open_in_browser(const std::string& url) {
    // Web addresses only: anything else would start whatever program is
    // registered for it.
    if (!sv::text::is_web_address(url)) return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(co)) ::CoUninitialize();
    return result > 32;
}

void quit_now(int status) {
    std::fflush(nullptr);
    // No clean-up: the runtime's DLLs are not asked to unload, and other
    // threads are not waited for.
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace sv::platform