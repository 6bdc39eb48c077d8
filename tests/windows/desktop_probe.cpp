// A small program over the Windows desktop backend, for driving it under Wine
// from test_desktop_shell.py. Every event is one line on standard output
// (UTF-8); commands arrive as lines on standard input where a mode reads them.
//
//   desktop_probe tray TOOLTIP ICON|- CLIP     a tray with the app's three items:
//       "열기" says OPEN and the thread's name, "다른 PC 접속 주소 복사" puts CLIP
//       on the clipboard, "종료" stops the tray and ends with 0. Reads
//       "shown", "stop", "quit".
//   desktop_probe instance ID [DELAY_MS]      claims the single instance; the
//       first shows a window (after DELAY_MS) and brings it forward when asked.
//   desktop_probe clip TEXT                   set_clipboard_text
//   desktop_probe hold-clipboard MS           keeps the clipboard open for MS
//   desktop_probe read-clipboard              the clipboard's Unicode text, as
//       Windows programs see it
//   desktop_probe errorbox CAPTION TEXT       show_error_box, then CLOSED
//   desktop_probe errorbox-hidden CAPTION TEXT   the same from a window station
//       nobody sees (as a service has)
//   desktop_probe forget-icon CLASS           the shell drops the icon of the
//       tray window of CLASS, as a crashed shell does
//   desktop_probe taskbar-created             broadcasts the shell's restart
//   desktop_probe shell-event CLASS EVENT X Y  sends the tray window of CLASS the
//       icon event EVENT at anchor X,Y as the shell does (version 4 layout), for
//       what the shell under Wine cannot send: the keyboard's selections
//   desktop_probe resources EXE               the icon, version information and
//       manifest embedded in EXE, as JSON
//   desktop_probe window-texts CLASS          each top-level window of CLASS with
//       the texts of its child windows, as another program reads them (WM_GETTEXT):
//       JSON [{"title": TITLE, "children": [TEXT...]}]
#include <desktop.hpp>
#include <thread.hpp>
#include <tray.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "utf16.hpp"

#include "resource_ids.h"

namespace {

using sv::platform::win::narrow;
using sv::platform::win::widen;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string thread_name() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto* fn = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!fn) return "?";
    PWSTR name = nullptr;
    if (FAILED(fn(GetCurrentThread(), &name)) || !name) return "?";
    std::string out = narrow(name);
    LocalFree(name);
    return out.empty() ? "-" : out;
}

// Lines from standard input, handed to `on_line` on a thread of their own.
void read_commands(std::function<void(const std::string&)> on_line) {
    sv::platform::run_detached([on_line] {
        std::string line;
        while (std::getline(std::cin, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
            on_line(line);
        }
    });
}

int tray_mode(const std::string& tooltip, const std::string& icon, const std::string& clip) {
    auto tray_slot = std::make_shared<std::atomic<sv::platform::Tray*>>(nullptr);
    std::vector<sv::platform::TrayItem> items;
    items.push_back({"열기", [] { say("OPEN " + thread_name()); }});
    items.push_back({"다른 PC 접속 주소 복사",
                     [clip] { say(std::string("COPY ") + (sv::platform::set_clipboard_text(clip) ? "ok" : "failed")); }});
    items.push_back({"종료", [tray_slot] {
                         if (auto* t = tray_slot->load()) t->stop();
                         say("QUIT");
                         sv::platform::quit_now(0);
                     }});
    auto tray = sv::platform::create_tray("selvarin-probe", tooltip, icon == "-" ? "" : icon, 0x5b8cff,
                                         std::move(items));
    if (!tray) {
        say("NOTRAY");
        return 3;
    }
    tray_slot->store(tray.get());
    say(std::string("TRAY shown=") + (tray->shown() ? "1" : "0"));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    read_commands([&tray, done](const std::string& c) {
        if (c == "shown") {
            say(std::string("SHOWN ") + (tray->shown() ? "1" : "0"));
        } else if (c == "stop") {
            tray->stop();
            say(std::string("STOPPED shown=") + (tray->shown() ? "1" : "0"));
        } else if (c == "quit") {
            SetEvent(done);
        }
    });
    WaitForSingleObject(done, INFINITE);
    tray.reset();
    say("ENDED");
    return 0;
}

LRESULT CALLBACK plain_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int instance_mode(const std::string& id, int delay_ms) {
    const DWORD main_thread = GetCurrentThreadId();
    auto window = std::make_shared<std::atomic<HWND>>(nullptr);
    const bool first = sv::platform::claim_single_instance(id, [window, main_thread] {
        say(std::string("FORWARD same-thread=") + (GetCurrentThreadId() == main_thread ? "1" : "0"));
        if (HWND w = window->load()) {
            ShowWindow(w, SW_RESTORE);
            SetForegroundWindow(w);
        }
    });
    if (!first) {
        say("SECOND");
        return 0;
    }
    say("FIRST");
    read_commands([](const std::string& c) {
        if (c == "quit") ExitProcess(0);
    });
    // A start that takes a while before its loop runs (the health probe, say).
    if (delay_ms > 0) Sleep(static_cast<DWORD>(delay_ms));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"sv-probe-window";
    RegisterClassExW(&wc);
    const std::wstring title = L"probe-instance-" + widen(id);
    HWND w = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, nullptr,
                             nullptr, wc.hInstance, nullptr);
    window->store(w);
    ShowWindow(w, SW_SHOW);
    say("LOOP");
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

int errorbox_hidden(const std::string& caption, const std::string& text) {
    HWINSTA station = CreateWindowStationW(L"sv-probe-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    if (!station || !SetProcessWindowStation(station)) {
        say("NOSTATION");
        return 3;
    }
    sv::platform::show_error_box(caption, text);
    say("RETURNED");
    return 0;
}

int forget_icon(const std::wstring& window_class) {
    HWND hwnd = FindWindowW(window_class.c_str(), nullptr);
    if (!hwnd) {
        say("NOWINDOW");
        return 3;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;  // the backend's one icon per tray window
    say(Shell_NotifyIconW(NIM_DELETE, &nid) ? "FORGOT" : "NOTFORGOT");
    return 0;
}

// The backend's callback message and its version 4 layout: the event in the
// low word of lParam, the icon's id in the high word, the anchor in wParam.
int shell_event(const std::wstring& window_class, int event, int x, int y) {
    HWND hwnd = FindWindowW(window_class.c_str(), nullptr);
    if (!hwnd) {
        say("NOWINDOW");
        return 3;
    }
    const WPARAM anchor = MAKEWPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
    say(PostMessageW(hwnd, WM_APP + 1, anchor, MAKELPARAM(event, 1)) ? "SENT" : "NOTSENT");
    return 0;
}

// The embedded resources of `exe`, read the way the system reads them.
int resources(const std::wstring& exe) {
    nlohmann::ordered_json out;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::vector<char> info(size);
    if (size && GetFileVersionInfoW(exe.c_str(), 0, size, info.data())) {
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed) {
            out["file_version"] = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                  std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                  std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                                  std::to_string(LOWORD(fixed->dwFileVersionLS));
            out["file_type_app"] = fixed->dwFileType == VFT_APP;
        }
        struct Translation {
            WORD language, codepage;
        }* tr = nullptr;
        if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len)) {
            auto& blocks = out["strings"] = nlohmann::ordered_json::array();
            for (UINT i = 0; i < len / sizeof(Translation); ++i) {
                wchar_t key[16];
                swprintf(key, 16, L"%04x%04x", tr[i].language, tr[i].codepage);
                nlohmann::ordered_json block;
                block["block"] = narrow(key);
                for (const wchar_t* name : {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                                            L"OriginalFilename", L"InternalName", L"CompanyName"}) {
                    const std::wstring path = L"\\StringFileInfo\\" + std::wstring(key) + L"\\" + name;
                    wchar_t* value = nullptr;
                    UINT n = 0;
                    if (VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &n) && value)
                        block[narrow(name)] = narrow(value);
                }
                blocks.push_back(block);
            }
        }
    }
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module) {
        if (HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {  // RT_MANIFEST
            const char* p = static_cast<const char*>(LockResource(LoadResource(module, r)));
            out["manifest"] = std::string(p, SizeofResource(module, r));
        }
        if (HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(SV_IDI_APP), MAKEINTRESOURCEW(14))) {  // RT_GROUP_ICON
            const auto* p = static_cast<const unsigned char*>(LockResource(LoadResource(module, r)));
            const DWORD n = SizeofResource(module, r);
            auto& entries = out["icon_entries"] = nlohmann::ordered_json::array();
            if (n >= 6) {
                const unsigned count = p[4] | (p[5] << 8);
                for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= n; ++i) {
                    const unsigned char* e = p + 6 + 14 * i;
                    const unsigned id = e[12] | (e[13] << 8);
                    nlohmann::ordered_json entry;
                    entry["size"] = e[0] == 0 ? 256 : e[0];
                    entry["bits"] = e[6] | (e[7] << 8);
                    if (HRSRC ir = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3))) {  // RT_ICON
                        const auto* d = static_cast<const unsigned char*>(LockResource(LoadResource(module, ir)));
                        entry["png"] = SizeofResource(module, ir) >= 8 && std::memcmp(d, "\x89PNG", 4) == 0;
                    }
                    entries.push_back(entry);
                }
            }
        }
        // What the system makes of the largest entry.
        if (HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(SV_IDI_APP), IMAGE_ICON, 256, 256, 0)) {
            ICONINFO ii{};
            BITMAP bm{};
            if (GetIconInfo(static_cast<HICON>(icon), &ii)) {
                if (ii.hbmColor && GetObjectW(ii.hbmColor, sizeof bm, &bm)) out["icon_256_loaded"] = bm.bmWidth;
                if (ii.hbmColor) DeleteObject(ii.hbmColor);
                if (ii.hbmMask) DeleteObject(ii.hbmMask);
            }
            DestroyIcon(static_cast<HICON>(icon));
        }
        FreeLibrary(module);
    }
    // The system's own parser takes the manifest.
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = exe.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE actctx = CreateActCtxW(&ctx);
    out["manifest_accepted"] = actctx != INVALID_HANDLE_VALUE;
    if (actctx != INVALID_HANDLE_VALUE) ReleaseActCtx(actctx);
    say(out.dump());
    return 0;
}

int window_texts(const std::wstring& window_class) {
    struct Found {
        std::wstring window_class;
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
    } found{window_class};
    auto text_of = [](HWND hwnd) {
        std::vector<wchar_t> buf(8192, L'\0');
        DWORD_PTR copied = 0;
        SendMessageTimeoutW(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG,
                            5000, &copied);
        return narrow(buf.data());
    };
    static decltype(text_of)* text = nullptr;
    text = &text_of;
    EnumWindows(
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto* f = reinterpret_cast<Found*>(p);
            wchar_t name[256] = L"";
            GetClassNameW(hwnd, name, 256);
            if (f->window_class != name) return TRUE;
            nlohmann::ordered_json children = nlohmann::ordered_json::array();
            EnumChildWindows(
                hwnd,
                [](HWND child, LPARAM q) -> BOOL {
                    reinterpret_cast<nlohmann::ordered_json*>(q)->push_back((*text)(child));
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&children));
            f->out.push_back({{"title", (*text)(hwnd)}, {"children", children}});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    say(found.out.dump());
    return 0;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    int argc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

    if (mode == "tray" && args.size() == 5) return tray_mode(arg(2), arg(3), arg(4));
    if (mode == "instance" && args.size() >= 3) return instance_mode(arg(2), args.size() > 3 ? std::stoi(arg(3)) : 0);
    if (mode == "clip" && args.size() == 3) {
        say(std::string("CLIP ") + (sv::platform::set_clipboard_text(arg(2)) ? "ok" : "failed"));
        return 0;
    }
    if (mode == "hold-clipboard" && args.size() == 3) {
        HWND holder = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!OpenClipboard(holder)) {
            say("NOTHELD");
            return 3;
        }
        say("HOLDING");
        Sleep(static_cast<DWORD>(std::stoi(arg(2))));
        CloseClipboard();
        say("RELEASED");
        return 0;
    }
    if (mode == "read-clipboard") {
        HWND reader = CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        if (!OpenClipboard(reader)) {
            say("NOTOPENED");
            return 3;
        }
        std::string text = "NOTEXT";
        if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
                text = "TEXT " + narrow(p);
                GlobalUnlock(h);
            }
        }
        CloseClipboard();
        say(text);
        return 0;
    }
    if (mode == "errorbox" && args.size() == 4) {
        sv::platform::show_error_box(arg(2), arg(3));
        say("CLOSED");
        return 0;
    }
    if (mode == "errorbox-hidden" && args.size() == 4) return errorbox_hidden(arg(2), arg(3));
    if (mode == "forget-icon" && args.size() == 3) return forget_icon(widen(arg(2)));
    if (mode == "taskbar-created") {
        const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
        say(PostMessageW(HWND_BROADCAST, msg, 0, 0) ? "BROADCAST" : "NOTBROADCAST");
        return 0;
    }
    if (mode == "shell-event" && args.size() == 6)
        return shell_event(widen(arg(2)), std::stoi(arg(3), nullptr, 0), std::stoi(arg(4)), std::stoi(arg(5)));
    if (mode == "resources" && args.size() == 3) return resources(widen(arg(2)));
    if (mode == "window-texts" && args.size() == 3) return window_texts(widen(arg(2)));
    std::fputs("usage: see the head of desktop_probe.cpp\n", stderr);
    return 2;
}
