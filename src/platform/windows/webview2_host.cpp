// The WebView2 host in the main window: builds the engine (and builds it
// again when its browser process ends), connects its events to the core's
// client, and posts the core's answers to the page. Only adapters: what is
// shown, who may call and what the user is told is decided by the core.
#include "webview2_host.hpp"

#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge_relay.hpp"
#include "utf16.hpp"
#include "web_view.hpp"
#include "webview2.hpp"
#include "webview2_later.hpp"
#include "webview2_loader.hpp"
#include "failure_note.hpp"

namespace sv::platform::win {
namespace {

using namespace wv2;

constexpr const wchar_t* BUILTIN_FILTER = L"https://app.selvarin.invalid/*";
// Tries of one build of the engine, and the growing pauses between them: the
// SDK asks for a failed creation to be tried again from a new environment.
constexpr int BUILD_ATTEMPTS = 4;
constexpr UINT RETRY_PAUSE_MS[BUILD_ATTEMPTS - 1] = {500, 1000, 2000};
// How long an ended browser's processes may take to let go of the user data
// folder before a new engine is tried anyway.
constexpr UINT EXIT_WAIT_MS = 20000;

// The answers of the steps that build the engine.
using OnEnvironment = CallbackOf<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>;
using OnController = CallbackOf<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>;
using OnScriptAdded = CallbackOf<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>;

std::string source_of(ICoreWebView2* web) {
    LPWSTR s = nullptr;
    if (!web || FAILED(web->get_Source(&s))) return {};
    return take(s);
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
        // The relay's form; text that is not UTF-8 has its bad bytes replaced.
        const nlohmann::ordered_json answer = {{"n", n_}, {"ok", ok}, {ok ? "value" : "error", text}};
        std::string json = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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

// Navigations wait until the start scripts are in place, so that no document
// ever comes up without the bridge.
void when_ready(WindowState& st, std::function<void()> fn) {
    if (st.ready)
        fn();
    else
        st.until_ready.push_back(std::move(fn));
}

// ---------------------------------------------------------------- the engine's events

HRESULT on_navigation_starting(const StatePtr& st, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (st->client && !st->client->may_navigate(url, user != FALSE)) args->put_Cancel(TRUE);
    return S_OK;
}

// The new document's content is about to load: the navigation has committed.
HRESULT on_content_loading(const StatePtr& st, ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs*) {
    ++st->document;
    if (st->client) st->client->committed(source_of(sender));
    return S_OK;
}

// Same-document moves (history.pushState, fragments) change the address without a commit.
HRESULT on_source_changed(const StatePtr& st, ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs* args) {
    BOOL new_document = FALSE;
    args->get_IsNewDocument(&new_document);
    if (!new_document && st->client) st->client->address_changed(source_of(sender));
    return S_OK;
}

HRESULT on_message(const StatePtr& st, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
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
HRESULT on_new_window(const StatePtr& st, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    args->put_Handled(TRUE);
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (st->client && st->client->may_navigate(url, user != FALSE) && st->web) st->web->Navigate(widen(url).c_str());
    return S_OK;
}

void rebuild(const StatePtr& st);

HRESULT on_frame_navigation_starting(const StatePtr& st, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::string url = take(uri);
    BOOL user = FALSE;
    args->get_IsUserInitiated(&user);
    if (!st->client || !st->client->may_navigate_frame(url, user != FALSE)) args->put_Cancel(TRUE);
    return S_OK;
}

HRESULT on_process_failed(const StatePtr& st, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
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
HRESULT on_resource(const StatePtr& st, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Com<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request || !st->env) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::string url = take(uri);
    Com<ICoreWebView2WebResourceResponse> response;
    if (url == BUILTIN_ADDRESS) {
        Com<IStream> body = Com<IStream>::adopt(::SHCreateMemStream(
            reinterpret_cast<const BYTE*>(st->builtin_html.data()), static_cast<UINT>(st->builtin_html.size())));
        st->env->CreateWebResourceResponse(body.get(), 200, L"OK",
                                          L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store",
                                          response.put());
    } else {
        st->env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
    }
    if (response) args->put_Response(response.get());
    return S_OK;
}

HRESULT on_download(const StatePtr& st, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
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
HRESULT on_context_menu(const StatePtr&, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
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

// An ended browser's processes have all gone: the user data folder is free.
HRESULT on_browser_exited(const StatePtr& st, ICoreWebView2Environment* sender,
                          ICoreWebView2BrowserProcessExitedEventArgs*) {
    if (!st->hwnd || st->env.get() != sender) return S_OK;
    st->browser_gone = true;
    if (st->waiting_exit)
        post(st, [weak = WeakState(st)] {
            if (auto s = weak.lock(); s && s->hwnd && s->waiting_exit) rebuild(s);
        });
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
void drop_view(WindowState& st) {
    st.ready = false;
    if (st.controller) st.controller->Close();
    st.web.reset();
    st.controller.reset();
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
            note_caught("webview2: work waiting for the engine");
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

void apply_settings(WindowState& st) {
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

    const WeakState weak = st;
    ICoreWebView2* web = st->web.get();
    bool ok = true;
    ok &= bind_event(web, &ICoreWebView2::add_NavigationStarting, weak, on_navigation_starting);
    // Frames move under the same policy: a page's frame must not show what
    // the window itself would not.
    ok &= bind_event(web, &ICoreWebView2::add_FrameNavigationStarting, weak, on_frame_navigation_starting);
    ok &= bind_event(web, &ICoreWebView2::add_ContentLoading, weak, on_content_loading);
    ok &= bind_event(web, &ICoreWebView2::add_SourceChanged, weak, on_source_changed);
    ok &= bind_event(web, &ICoreWebView2::add_NewWindowRequested, weak, on_new_window);
    ok &= bind_event(web, &ICoreWebView2::add_ProcessFailed, weak, on_process_failed);
    ok &= bind_event(web, &ICoreWebView2::add_WebResourceRequested, weak, on_resource);
    ok &= SUCCEEDED(web->AddWebResourceRequestedFilter(BUILTIN_FILTER, resource_all));
    if (!ok) return give_up(st, WindowFailure::not_created);
    // Downloads ask where to save (runtime 92 on, older than the one required).
    if (auto web4 = st->web.query<ICoreWebView2_4>())
        bind_event(web4.get(), &ICoreWebView2_4::add_DownloadStarting, weak, on_download);
    // Copy and paste in fields by the context menu (runtime 100 on; before it
    // there is no menu, the keys still work).
    if (auto web11 = st->web.query<ICoreWebView2_11>(); web11 && !st->settings.dev_tools) {
        if (bind_event(web11.get(), &ICoreWebView2_11::add_ContextMenuRequested, weak, on_context_menu)) {
            Com<ICoreWebView2Settings> s;
            if (SUCCEEDED(web->get_Settings(s.put())) && s) s->put_AreDefaultContextMenusEnabled(TRUE);
        }
    }
    // Connected before any script can post, so no message slips past.
    if (!bind_event(web, &ICoreWebView2::add_WebMessageReceived, weak, on_message))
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

}  // namespace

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
        if (auto env5 = s->env.query<ICoreWebView2Environment5>())
            bind_event(env5.get(), &ICoreWebView2Environment5::add_BrowserProcessExited, WeakState(s),
                       on_browser_exited, &s->exit_token);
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

namespace {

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

}  // namespace

void fit_controller(WindowState& st) {
    if (!st.controller || !st.hwnd) return;
    RECT rc{};
    ::GetClientRect(st.hwnd, &rc);
    st.controller->put_Bounds(rc);
}

void navigate(WindowState& st, const std::string& url) {
    when_ready(st, [&st, url] {
        if (st.web) st.web->Navigate(widen(url).c_str());
    });
}

void drop_engine(WindowState& st) {
    drop_view(st);
    if (st.env) {
        if (auto env5 = st.env.query<ICoreWebView2Environment5>()) env5->remove_BrowserProcessExited(st.exit_token);
        st.env.reset();
    }
    st.browser_gone = false;
}

}  // namespace sv::platform::win
