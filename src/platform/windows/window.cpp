// The main window: a Win32 window holding a WebView2 controller. Only
// adapters: loading, the injected scripts, relaying messages, reporting
// commits, crashes and hangs, and building the engine again when it ends;
// what is shown, who may call and what the user is told is decided by the core.
//
// The runtime calls back on this thread and does not allow a message loop of
// any kind (a box, a dialog, the shell starting a program) inside its events:
// everything of that sort is posted to run after the event has returned.
#include "platform.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_relay.hpp"
#include "resource_ids.h"
#include "sv_text.hpp"
#include "utf16.hpp"
#include "webview2.hpp"
#include "webview2_loader.hpp"

namespace sv_platform {
namespace {

using namespace wv2;
using win::narrow;
using win::widen;

// Where pages given as HTML are shown: a host under which nothing is ever
// fetched from the network, since every request for it is answered here. A
// name under .invalid, which is reserved never to exist: a .local name would
// be asked of the LAN's multicast name service, and delay navigations.
constexpr const char* BUILTIN_ADDRESS = "https://app.selvarin.invalid/";
constexpr const wchar_t* BUILTIN_FILTER = L"https://app.selvarin.invalid/*";
// A cold start of the runtime takes a few seconds; far more means it is stuck.
constexpr DWORD CREATE_TIMEOUT_MS = 60000;
// Tries of one build of the engine, and the growing pauses between them: the
// SDK asks for a failed creation to be tried again from a new environment.
constexpr int BUILD_ATTEMPTS = 4;
constexpr UINT RETRY_PAUSE_MS[BUILD_ATTEMPTS - 1] = {500, 1000, 2000};
// How long an ended browser's processes may take to let go of the user data
// folder before a new engine is tried anyway.
constexpr UINT EXIT_WAIT_MS = 20000;
// The control that shows the core's text once the engine is gone for good.
constexpr int FAILURE_TEXT_ID = 100;

// ---------------------------------------------------------------- COM helpers

template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Com& operator=(Com&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    // Takes over a reference the caller owns.
    static Com adopt(T* p) {
        Com c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own.
    static Com share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    template <typename U>
    Com<U> query() const {
        Com<U> out;
        if (p_) p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// A handler object whose Invoke calls `fn`. Nothing may unwind into the runtime.
template <typename I, typename... A>
class Callback final : public I {
public:
    using Fn = std::function<HRESULT(A...)>;
    static Com<I> make(Fn fn) { return Com<I>::adopt(new Callback(std::move(fn))); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, I::iid)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
        try {
            return fn_(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    explicit Callback(Fn fn) : fn_(std::move(fn)) {}
    std::atomic<ULONG> refs_{1};
    Fn fn_;
};

using OnEnvironment = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using OnController = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using OnScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using OnNavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using OnContentLoading = Callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using OnSourceChanged = Callback<ICoreWebView2SourceChangedEventHandler, ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*>;
using OnMessage = Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using OnNewWindow = Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using OnProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using OnDownload = Callback<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;
using OnContextMenu = Callback<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>;
using OnResource = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using OnBrowserExited = Callback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*, ICoreWebView2BrowserProcessExitedEventArgs*>;

// A string the runtime allocated, as UTF-8; freed here.
std::string take(LPWSTR s) {
    if (!s) return {};
    std::string out = narrow(s);
    ::CoTaskMemFree(s);
    return out;
}

// A JSON string literal of UTF-8 text.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------- the window's state

// The message that carries queued work to the window's thread.
const UINT WM_SV_RUN = ::RegisterWindowMessageW(L"Selvarin.WindowThread.Run");

struct State {
    // Fixed at creation.
    DWORD thread = 0;
    std::shared_ptr<WebViewClient> client;
    WebViewSettings settings;
    std::wstring data_folder;

    // Window thread only.
    HWND hwnd = nullptr;
    Com<ICoreWebView2Environment> env;
    Com<ICoreWebView2Controller> controller;
    Com<ICoreWebView2> web;
    EventToken exit_token{};     // env's BrowserProcessExited handler
    bool ready = false;          // controller, handlers and scripts in place
    bool ever_ready = false;     // up once: a later failure is the core's to word in the window
    bool loop_running = false;
    bool rebuilding = false;     // after the browser process ended
    bool waiting_exit = false;   // ... until its processes have all ended
    bool browser_gone = false;   // env's BrowserProcessExited has come
    bool lost = false;           // given up: the window shows the core's text
    int attempt = 0;             // tries of the present build so far
    int scripts_pending = 0;
    unsigned build = 0;          // counts tries, so that a late answer of an earlier one is dropped
    std::optional<WindowFailure> failure;  // what stopped the first creation
    HWND failure_text = nullptr;
    HFONT failure_font = nullptr;
    std::vector<std::function<void()>> until_ready;
    std::string builtin_html;
    std::uint64_t document = 0;  // counts new documents, so an answer reaches only its own
    std::map<UINT_PTR, std::function<void()>> timers;
    UINT_PTR next_timer = 1;
    std::shared_ptr<State> self;  // keeps the state as long as the window exists

    // Any thread.
    std::mutex mu;
    bool destroyed = false;
    std::deque<std::function<void()>> queue;
};

using StatePtr = std::shared_ptr<State>;
using WeakState = std::weak_ptr<State>;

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

void run_queued(State& st) {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(st.mu);
        work.swap(st.queue);
    }
    for (auto& fn : work) {
        try {
            fn();
        } catch (...) {
        }
    }
}

// Navigations wait until the start scripts are in place, so that no document
// ever comes up without the bridge.
void when_ready(State& st, std::function<void()> fn) {
    if (st.ready)
        fn();
    else
        st.until_ready.push_back(std::move(fn));
}

void navigate(State& st, const std::string& url) {
    when_ready(st, [&st, url] {
        if (st.web) st.web->Navigate(widen(url).c_str());
    });
}

std::string source_of(ICoreWebView2* web) {
    LPWSTR s = nullptr;
    if (!web || FAILED(web->get_Source(&s))) return {};
    return take(s);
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

void fit_controller(State& st) {
    if (!st.controller || !st.hwnd) return;
    RECT rc{};
    ::GetClientRect(st.hwnd, &rc);
    st.controller->put_Bounds(rc);
}

// ---------------------------------------------------------------- answers to the page

// Posts the answer to the document that asked, from whichever thread answers;
// a document that has since been replaced gets nothing.
class WinBridgeReply final : public BridgeReply {
public:
    WinBridgeReply(WeakState st, unsigned long long n, std::uint64_t document)
        : st_(std::move(st)), n_(n), document_(document) {}
    ~WinBridgeReply() override { finish(false, ""); }
    void resolve(const std::string& result_json) override { finish(true, result_json); }
    void reject(const std::string& message) override { finish(false, message); }

private:
    void finish(bool ok, const std::string& text) {
        if (done_.exchange(true)) return;
        auto st = st_.lock();
        if (!st) return;
        std::string json = "{\"n\":" + std::to_string(n_) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") +
                           json_string(text) + "}";
        post(st, [weak = st_, document = document_, json = std::move(json)] {
            auto s = weak.lock();
            if (!s || !s->web || s->document != document) return;
            s->web->PostWebMessageAsJson(widen(json).c_str());
        });
    }

    std::atomic<bool> done_{false};
    WeakState st_;
    unsigned long long n_;
    std::uint64_t document_;
};

// ---------------------------------------------------------------- the engine's events

HRESULT on_navigation_starting(State& st, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    if (st.client && !st.client->may_navigate(url)) args->put_Cancel(TRUE);
    return S_OK;
}

// The new document's content is about to load: the navigation has committed.
HRESULT on_content_loading(State& st, ICoreWebView2* sender) {
    ++st.document;
    if (st.client) st.client->committed(source_of(sender));
    return S_OK;
}

// Same-document moves (history.pushState, fragments) change the address without a commit.
HRESULT on_source_changed(State& st, ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) {
    BOOL new_document = FALSE;
    args->get_IsNewDocument(&new_document);
    if (!new_document && st.client) st.client->address_changed(source_of(sender));
    return S_OK;
}

HRESULT on_message(const StatePtr& st, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr, text = nullptr;
    args->get_Source(&source);
    const std::string sender = take(source);
    // Only the relay's strings "<n>:<call>" can be answered; anything else
    // has nowhere for an answer to go.
    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
    const std::string message = take(text);
    std::size_t colon = 0;
    unsigned long long n = 0;
    while (colon < message.size() && colon < 16 && message[colon] >= '0' && message[colon] <= '9')
        n = n * 10 + static_cast<unsigned>(message[colon++] - '0');
    if (colon == 0 || colon >= message.size() || message[colon] != ':') return S_OK;
    auto reply = std::make_shared<WinBridgeReply>(st, n, st->document);
    if (st->client) st->client->message(sender, message.substr(colon + 1), reply);
    return S_OK;
}

// A new window is never made: the address is shown here or handed on, as the core decides.
HRESULT on_new_window(State& st, ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    if (st.client && st.client->may_navigate(url) && st.web) st.web->Navigate(widen(url).c_str());
    return S_OK;
}

void start_engine(const StatePtr& st);
void rebuild(const StatePtr& st);

HRESULT on_frame_navigation_starting(State& st, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (!st.client || !st.client->may_navigate_frame(url, user != FALSE)) args->put_Cancel(TRUE);
    return S_OK;
}

HRESULT on_process_failed(const StatePtr& st, ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind = render_process_exited;
    args->get_ProcessFailedKind(&kind);
    switch (kind) {
        case render_process_exited:
            if (st->client) st->client->crashed();
            break;
        case render_process_unresponsive:
            // A busy page, not a crash: the report repeats while it lasts, and
            // what to do about it is the core's decision.
            if (st->client) st->client->unresponsive();
            break;
        case browser_process_exited:
            // Everything of the old engine is gone: a new one is built (not
            // from within its own event), and the core shows its page again
            // once it is up.
            if (st->rebuilding || st->lost || !st->hwnd) break;
            st->rebuilding = true;
            st->ready = false;
            post(st, [weak = WeakState(st)] {
                if (auto s = weak.lock(); s && s->hwnd) rebuild(s);
            });
            break;
        default:
            break;  // a frame's own process: the page itself goes on
    }
    return S_OK;
}

// Built-in pages come from memory; nothing else exists under their host.
HRESULT on_resource(State& st, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request || !st.env) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::string url = take(uri);
    Com<ICoreWebView2WebResourceResponse> response;
    if (url == BUILTIN_ADDRESS) {
        Com<IStream> body = Com<IStream>::adopt(::SHCreateMemStream(
            reinterpret_cast<const BYTE*>(st.builtin_html.data()), static_cast<UINT>(st.builtin_html.size())));
        st.env->CreateWebResourceResponse(body.get(), 200, L"OK",
                                          L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store",
                                          response.put());
    } else {
        st.env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
    }
    if (response) args->put_Response(response.get());
    return S_OK;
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

HRESULT on_download(const StatePtr& st, ICoreWebView2DownloadStartingEventArgs* args) {
    std::string url;
    Com<ICoreWebView2DownloadOperation> operation;
    if (SUCCEEDED(args->get_DownloadOperation(operation.put())) && operation) {
        LPWSTR uri = nullptr;
        operation->get_Uri(&uri);
        url = take(uri);
    }
    std::optional<WebViewClient::SaveDialog> ask;
    if (st->client) ask = st->client->download(url);
    if (!ask) {
        args->put_Cancel(TRUE);
        args->put_Handled(TRUE);
        return S_OK;
    }
    LPWSTR suggested = nullptr;
    args->get_ResultFilePath(&suggested);
    const std::wstring path = suggested ? suggested : L"";
    if (suggested) ::CoTaskMemFree(suggested);
    auto decide = [weak = WeakState(st), texts = *ask, path](ICoreWebView2DownloadStartingEventArgs* a) {
        auto s = weak.lock();
        const auto chosen = s && s->hwnd ? ask_save_path(s->hwnd, texts, path) : std::nullopt;
        if (chosen)
            a->put_ResultFilePath(chosen->c_str());
        else
            a->put_Cancel(TRUE);
    };
    // The dialog runs after this event has returned, the runtime waiting on
    // the deferral: a dialog's own message loop inside the event is not
    // allowed. Without a deferral nobody can be asked, so nothing is saved.
    Com<ICoreWebView2Deferral> deferral;
    if (FAILED(args->GetDeferral(deferral.put())) || !deferral) {
        args->put_Cancel(TRUE);
        return S_OK;
    }
    auto held_args = std::make_shared<Com<ICoreWebView2DownloadStartingEventArgs>>(
        Com<ICoreWebView2DownloadStartingEventArgs>::share(args));
    auto held_deferral = std::make_shared<Com<ICoreWebView2Deferral>>(std::move(deferral));
    post(st, [decide, held_args, held_deferral] {
        decide(held_args->get());
        (*held_deferral)->Complete();
    });
    return S_OK;
}

// The context menu keeps only editing in fields (and copying a selection);
// without any of those there is none.
HRESULT on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args) {
    Com<ICoreWebView2ContextMenuTarget> target;
    Com<ICoreWebView2ContextMenuItemCollection> items;
    if (FAILED(args->get_ContextMenuTarget(target.put())) || !target || FAILED(args->get_MenuItems(items.put())) ||
        !items) {
        args->put_Handled(TRUE);
        return S_OK;
    }
    BOOL editable = FALSE, selection = FALSE;
    target->get_IsEditable(&editable);
    target->get_HasSelection(&selection);
    static const char* const editing[] = {"cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "undo", "redo"};
    UINT32 count = 0;
    items->get_Count(&count);
    for (UINT32 i = count; i-- > 0;) {
        Com<ICoreWebView2ContextMenuItem> item;
        std::string name;
        if (SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item) {
            LPWSTR n = nullptr;
            item->get_Name(&n);
            name = take(n);
        }
        bool keep = selection && name == "copy";
        if (editable)
            for (const char* e : editing) keep = keep || name == e;
        if (!keep) items->RemoveValueAtIndex(i);
    }
    count = 0;
    items->get_Count(&count);
    if (count == 0) args->put_Handled(TRUE);
    return S_OK;
}

// ---------------------------------------------------------------- building the engine
//
// Environment, then controller, then handlers and scripts; each step's answer
// comes later on this thread. A failed step is tried again from a new
// environment, a few times with growing pauses, unless trying again cannot
// help; what still fails stops the window's creation or, once it has been up,
// is the core's to show in the window.

// Lets go of the web view and its controller (the environment is kept).
void drop_view(State& st) {
    st.ready = false;
    if (st.controller) st.controller->Close();
    st.web.reset();
    st.controller.reset();
}

void drop_engine(State& st) {
    drop_view(st);
    if (st.env) {
        if (auto env5 = st.env.query<ICoreWebView2Environment5>()) env5->remove_BrowserProcessExited(st.exit_token);
        st.env.reset();
    }
    st.browser_gone = false;
}

// Runs `fn` on this thread after `ms`, unless the window is gone by then.
void later(const StatePtr& st, UINT ms, std::function<void()> fn) {
    if (!st->hwnd) return;
    const UINT_PTR id = st->next_timer++;
    st->timers[id] = std::move(fn);
    if (!::SetTimer(st->hwnd, id, ms, nullptr)) st->timers.erase(id);
}

// Nothing more to try: the first creation fails with `kind`, a later build
// hands it to the core.
void give_up(const StatePtr& st, WindowFailure kind) {
    drop_engine(*st);
    st->rebuilding = false;
    st->waiting_exit = false;
    if (!st->ever_ready) {
        if (!st->failure) st->failure = kind;
        return;
    }
    if (std::exchange(st->lost, true)) return;
    st->until_ready.clear();
    if (st->client) st->client->engine_lost(kind);
}

// A step failed in a way another try may mend.
void try_again(const StatePtr& st, WindowFailure kind) {
    drop_engine(*st);
    if (++st->attempt >= BUILD_ATTEMPTS) return give_up(st, kind);
    later(st, RETRY_PAUSE_MS[st->attempt - 1], [weak = WeakState(st)] {
        if (auto s = weak.lock(); s && s->hwnd && !s->lost && !s->failure) start_engine(s);
    });
}

// What a failed step's answer calls for.
void failed(const StatePtr& st, HRESULT hr) {
    if (runtime_gone(hr)) return give_up(st, WindowFailure::no_runtime);
    try_again(st, WindowFailure::engine_failed);
}

void became_ready(const StatePtr& st) {
    st->ready = true;
    st->ever_ready = true;
    st->attempt = 0;
    fit_controller(*st);
    auto waiting = std::move(st->until_ready);
    st->until_ready.clear();
    for (auto& fn : waiting) {
        try {
            fn();
        } catch (...) {
        }
    }
    if (std::exchange(st->rebuilding, false) && st->client) st->client->crashed();
}

// One script (or the adding of them all) is done: the last one makes the view ready.
void script_done(const StatePtr& st) {
    if (--st->scripts_pending == 0 && st->web && !st->failure && !st->lost) became_ready(st);
}

void add_script(const StatePtr& st, const std::string& script) {
    ++st->scripts_pending;
    WeakState weak = st;
    auto done = OnScriptAdded::make([weak, web = st->web.get()](HRESULT hr, LPCWSTR) {
        auto s = weak.lock();
        if (!s || s->web.get() != web) return S_OK;  // a web view since let go of
        if (FAILED(hr)) return give_up(s, WindowFailure::bridge_not_connected), S_OK;
        script_done(s);
        return S_OK;
    });
    if (FAILED(st->web->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), done.get())))
        give_up(st, WindowFailure::bridge_not_connected);
}

void apply_settings(State& st) {
    Com<ICoreWebView2Settings> s;
    if (FAILED(st.web->get_Settings(s.put())) || !s) return;
    s->put_IsScriptEnabled(TRUE);
    s->put_IsWebMessageEnabled(TRUE);
    s->put_AreDefaultScriptDialogsEnabled(TRUE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreDevToolsEnabled(st.settings.dev_tools ? TRUE : FALSE);
    // The default menu offers browser commands (back, reload, print, save
    // as...); it stays only where dev tools are asked for.
    s->put_AreDefaultContextMenusEnabled(st.settings.dev_tools ? TRUE : FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
    s->put_IsZoomControlEnabled(FALSE);
    // Find, print, reload, zoom, dev tools, back and forward by key; editing
    // keys (copy, paste, select all) stay.
    if (auto s3 = s.query<ICoreWebView2Settings3>()) s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
}

void attach(const StatePtr& st, ICoreWebView2Controller* controller) {
    st->controller = Com<ICoreWebView2Controller>::share(controller);
    if (FAILED(controller->get_CoreWebView2(st->web.put())) || !st->web) return give_up(st, WindowFailure::not_created);
    apply_settings(*st);
    fit_controller(*st);
    controller->put_IsVisible(TRUE);

    WeakState weak = st;
    EventToken token{};
    ICoreWebView2* web = st->web.get();
    bool ok = true;
    ok &= SUCCEEDED(web->add_NavigationStarting(
        OnNavigationStarting::make([weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            auto s = weak.lock();
            return s ? on_navigation_starting(*s, a) : S_OK;
        }).get(),
        &token));
    // Frames move under the same policy: a page's frame must not show what
    // the window itself would not.
    ok &= SUCCEEDED(web->add_FrameNavigationStarting(
        OnNavigationStarting::make([weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* a) {
            auto s = weak.lock();
            return s ? on_frame_navigation_starting(*s, a) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->add_ContentLoading(
        OnContentLoading::make([weak](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
            auto s = weak.lock();
            return s ? on_content_loading(*s, sender) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->add_SourceChanged(
        OnSourceChanged::make([weak](ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* a) {
            auto s = weak.lock();
            return s ? on_source_changed(*s, sender, a) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->add_NewWindowRequested(
        OnNewWindow::make([weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
            auto s = weak.lock();
            return s ? on_new_window(*s, a) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->add_ProcessFailed(
        OnProcessFailed::make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* a) {
            auto s = weak.lock();
            return s ? on_process_failed(s, a) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->add_WebResourceRequested(
        OnResource::make([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* a) {
            auto s = weak.lock();
            return s ? on_resource(*s, a) : S_OK;
        }).get(),
        &token));
    ok &= SUCCEEDED(web->AddWebResourceRequestedFilter(BUILTIN_FILTER, resource_all));
    if (!ok) return give_up(st, WindowFailure::not_created);
    // Downloads ask where to save (runtime 92 on, older than the one required).
    if (auto web4 = st->web.query<ICoreWebView2_4>()) {
        web4->add_DownloadStarting(
            OnDownload::make([weak](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* a) {
                auto s = weak.lock();
                return s ? on_download(s, a) : S_OK;
            }).get(),
            &token);
    }
    // Copy and paste in fields by the context menu (runtime 100 on; before it
    // there is no menu, the keys still work).
    if (auto web11 = st->web.query<ICoreWebView2_11>(); web11 && !st->settings.dev_tools) {
        if (SUCCEEDED(web11->add_ContextMenuRequested(
                OnContextMenu::make([](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* a) {
                    return on_context_menu(a);
                }).get(),
                &token))) {
            Com<ICoreWebView2Settings> s;
            if (SUCCEEDED(web->get_Settings(s.put())) && s) s->put_AreDefaultContextMenusEnabled(TRUE);
        }
    }
    // Connected before any script can post, so no message slips past.
    if (FAILED(web->add_WebMessageReceived(
            OnMessage::make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
                auto s = weak.lock();
                return s ? on_message(s, a) : S_OK;
            }).get(),
            &token)))
        return give_up(st, WindowFailure::bridge_not_connected);

    // The relay first; the core's script acts in the top frame only, like the
    // relay. Held open until all are asked for, whenever their answers come.
    ++st->scripts_pending;
    add_script(st, win::RELAY_SCRIPT);
    if (!st->settings.start_script.empty())
        add_script(st, "if (window === window.top) {\n" + st->settings.start_script + "\n}");
    if (!st->settings.text_select) add_script(st, win::NO_SELECT_SCRIPT);
    script_done(st);
}

void start_engine(const StatePtr& st) {
    const unsigned build = ++st->build;
    WeakState weak = st;
    // A step's answer from an earlier try (or an engine since let go of) is dropped.
    auto current = [weak, build]() -> StatePtr {
        auto s = weak.lock();
        return s && s->hwnd && s->build == build && !s->lost ? s : nullptr;
    };
    auto on_env = OnEnvironment::make([current](HRESULT hr, ICoreWebView2Environment* env) {
        auto s = current();
        if (!s) return S_OK;
        if (FAILED(hr) || !env) return failed(s, FAILED(hr) ? hr : E_POINTER), S_OK;
        s->env = Com<ICoreWebView2Environment>::share(env);
        // Told when an ended browser's processes have all gone.
        if (auto env5 = s->env.query<ICoreWebView2Environment5>()) {
            env5->add_BrowserProcessExited(
                OnBrowserExited::make([weak = WeakState(s)](ICoreWebView2Environment* sender,
                                                            ICoreWebView2BrowserProcessExitedEventArgs*) {
                    auto s2 = weak.lock();
                    if (!s2 || !s2->hwnd || s2->env.get() != sender) return S_OK;
                    s2->browser_gone = true;
                    if (s2->waiting_exit)
                        post(s2, [weak] {
                            if (auto s3 = weak.lock(); s3 && s3->hwnd && s3->waiting_exit) rebuild(s3);
                        });
                    return S_OK;
                }).get(),
                &s->exit_token);
        }
        auto on_controller = OnController::make([current](HRESULT hr2, ICoreWebView2Controller* controller) {
            auto s2 = current();
            if (!s2) {
                if (controller) controller->Close();
                return S_OK;
            }
            if (FAILED(hr2) || !controller) {
                // The SDK's one answer that another try cannot mend.
                if (hr2 == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) return give_up(s2, WindowFailure::engine_failed), S_OK;
                return failed(s2, FAILED(hr2) ? hr2 : E_POINTER), S_OK;
            }
            attach(s2, controller);
            return S_OK;
        });
        if (const HRESULT hr2 = env->CreateCoreWebView2Controller(s->hwnd, on_controller.get()); FAILED(hr2))
            failed(s, hr2);
        return S_OK;
    });
    const Started started = create_environment(st->data_folder, on_env.get());
    if (started.runtime_missing)
        give_up(st, WindowFailure::no_runtime);
    else if (started.runtime_too_old)
        give_up(st, WindowFailure::runtime_too_old);
    else if (FAILED(started.result))
        failed(st, started.result);
}

// After the browser process ended: its web view is gone, and the user data
// folder is free for a new engine only once BrowserProcessExited says its
// processes have all ended (or, should that never come, after a while).
void rebuild(const StatePtr& st) {
    drop_view(*st);
    if (st->env && st->env.query<ICoreWebView2Environment5>() && !st->browser_gone && !st->waiting_exit) {
        st->waiting_exit = true;
        later(st, EXIT_WAIT_MS, [weak = WeakState(st)] {
            if (auto s = weak.lock(); s && s->hwnd && s->waiting_exit) rebuild(s);
        });
        return;
    }
    st->waiting_exit = false;
    drop_engine(*st);
    st->attempt = 0;
    start_engine(st);
}

// ---------------------------------------------------------------- the text in place of the page

// The failure text fills the client area less a margin; the message font of
// the system, somewhat larger, at the window's scale.
void layout_failure(State& st) {
    if (!st.failure_text) return;
    RECT rc{};
    ::GetClientRect(st.hwnd, &rc);
    const int margin = MulDiv(48, static_cast<int>(dpi_of(st.hwnd)), 96);
    ::MoveWindow(st.failure_text, margin, margin, std::max(0L, rc.right - 2 * margin),
                 std::max(0L, rc.bottom - 2 * margin), TRUE);
}

void show_failure_text(State& st, const std::string& text) {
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
    auto* st = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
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
        on_window([text](State& st) { show_failure_text(st, text); });
    }

    void show() override {
        on_window([](State& st) { ::ShowWindow(st.hwnd, SW_SHOW); });
    }

    void restore() override {
        on_window([](State& st) {
            if (::IsIconic(st.hwnd)) ::ShowWindow(st.hwnd, SW_RESTORE);
            ::ShowWindow(st.hwnd, SW_SHOW);
            ::SetForegroundWindow(st.hwnd);
            if (st.controller) st.controller->MoveFocus(0);
        });
    }

    void minimize() override {
        on_window([](State& st) { ::ShowWindow(st.hwnd, SW_MINIMIZE); });
    }

    void hide() override {
        on_window([](State& st) { ::ShowWindow(st.hwnd, SW_HIDE); });
    }

    void destroy() override {
        on_window([](State& st) { ::DestroyWindow(st.hwnd); });
    }

    void run(std::function<void()> after) override {
        if (::GetCurrentThreadId() != st_->thread) throw WindowError(WindowFailure::wrong_thread);
        if (!st_->hwnd) return;
        if (after) {
            // Started from the loop itself, so `after` may rely on it running.
            post(st_, [after = std::move(after)] {
                // Detached: the process may end through quit_now while it waits.
                run_detached([after] {
                    try {
                        after();
                    } catch (...) {
                    }
                });
            });
        }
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

std::string builtin_address() { return BUILTIN_ADDRESS; }

std::shared_ptr<WebView> create_web_view(const WebViewSettings& settings, std::shared_ptr<WebViewClient> client) {
    // The window's thread is a single-threaded apartment for good: the
    // runtime calls back on it, and only while it pumps messages.
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (co == RPC_E_CHANGED_MODE) throw WindowError(WindowFailure::not_created);

    auto st = std::make_shared<State>();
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
    if (!sv_text::is_web_address(url)) return false;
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

}  // namespace sv_platform
