// The main window in two parts that share one state: the Win32 window
// (window.cpp: the window, its thread's queue and timers, sizes, dialogs) and
// the WebView2 host inside it (webview2_host.cpp: building the engine, its
// events, the answers to the page).
//
// The runtime calls back on the window's thread and does not allow a message
// loop of any kind (a box, a dialog, the shell starting a program) inside its
// events: everything of that sort is posted to run after the event has returned.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com.hpp"
#include "web_view.hpp"
#include "webview2.hpp"

namespace sv::platform::win {

// Where pages given as HTML are shown: a host under which nothing is ever
// fetched from the network, since every request for it is answered here. A
// name under .invalid, which is reserved never to exist: a .local name would
// be asked of the LAN's multicast name service, and delay navigations.
inline constexpr const char* BUILTIN_ADDRESS = "https://app.selvarin.invalid/";

struct WindowState {
    // Fixed at creation.
    DWORD thread = 0;
    std::shared_ptr<WebViewClient> client;
    WebViewSettings settings;
    std::wstring data_folder;

    // Window thread only.
    HWND hwnd = nullptr;
    Com<wv2::ICoreWebView2Environment> env;
    Com<wv2::ICoreWebView2Controller> controller;
    Com<wv2::ICoreWebView2> web;
    wv2::EventToken exit_token{};  // env's BrowserProcessExited handler
    bool ready = false;            // controller, handlers and scripts in place
    bool ever_ready = false;       // up once: a later failure is the core's to word in the window
    bool loop_running = false;
    bool rebuilding = false;       // after the browser process ended
    bool waiting_exit = false;     // ... until its processes have all ended
    bool browser_gone = false;     // env's BrowserProcessExited has come
    bool lost = false;             // given up: the window shows the core's text
    int attempt = 0;               // tries of the present build so far
    int scripts_pending = 0;
    unsigned build = 0;            // counts tries, so that a late answer of an earlier one is dropped
    std::optional<WindowFailure> failure;  // what stopped the first creation
    HWND failure_text = nullptr;
    HFONT failure_font = nullptr;
    std::vector<std::function<void()>> until_ready;
    std::string builtin_html;
    std::uint64_t document = 0;  // counts new documents, so an answer reaches only its own
    std::map<UINT_PTR, std::function<void()>> timers;
    UINT_PTR next_timer = 1;
    std::shared_ptr<WindowState> self;  // keeps the state as long as the window exists

    // Any thread.
    std::mutex mu;
    bool destroyed = false;
    std::deque<std::function<void()>> queue;
};

using StatePtr = std::shared_ptr<WindowState>;
using WeakState = std::weak_ptr<WindowState>;

// ---- the Win32 window (window.cpp)

// Runs `fn` on the window's thread, later; dropped once the window is gone.
void post(const StatePtr& st, std::function<void()> fn);

// Runs `fn` on the window's thread after `ms`, unless the window is gone by then.
void later(const StatePtr& st, UINT ms, std::function<void()> fn);

// Where a download goes, asked with the core's texts in the system's save
// dialog (which asks before it replaces a file); nullopt when not chosen.
// `suggested`: the runtime's own choice of path, whose name and folder the
// dialog starts with. Never from inside an engine's event.
std::optional<std::wstring> ask_save_path(HWND owner, const WebViewClient::SaveDialog& texts,
                                          const std::wstring& suggested);

// ---- the WebView2 host (webview2_host.cpp)

// Builds the engine in the window: environment, controller, handlers and
// scripts, each step's answer later on the window's thread. The state's
// `ready` says when it is up, its `failure` when the first build failed.
void start_engine(const StatePtr& st);

// Lets go of the engine (web view, controller and environment).
void drop_engine(WindowState& st);

// The web view over the whole client area.
void fit_controller(WindowState& st);

// Opens `url` once the start scripts are in place, so that no document ever
// comes up without the bridge.
void navigate(WindowState& st, const std::string& url);

}  // namespace sv::platform::win
