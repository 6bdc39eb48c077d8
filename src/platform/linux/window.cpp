// The main window: a GTK window holding a WebKitGTK web view, and the native
// end of the script bridge.
#include "platform.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "bridge_scripts.hpp"
#include "gtk_loop.hpp"

namespace sv_platform {
namespace {

using gtk::run_on_gtk;

// A page's promise must never hang; this is what it gets when the core drops
// a call without answering it.
constexpr const char* DROPPED_CALL = "요청이 처리되지 않았습니다";
constexpr const char* STALE_CALL = "지금 보이는 페이지가 보낸 요청이 아닙니다";
constexpr const char* BAD_CALL = "잘못된 호출입니다";
constexpr const char* NO_BRIDGE = "이 창에서는 호출할 수 없습니다";

std::string origin_of(const std::string& uri) {
    if (uri.empty()) return {};
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri.c_str());
    if (!o) return {};
    gchar* s = webkit_security_origin_to_string(o);
    std::string out = s ? s : "";
    g_free(s);
    webkit_security_origin_unref(o);
    return out;
}

bool has_app_scheme(const std::string& uri) { return g_ascii_strncasecmp(uri.c_str(), "app:", 4) == 0; }

// Lives as long as the widgets (each signal connection holds a reference), so a
// queued request that arrives after destroy finds null widgets and does nothing.
struct WindowState {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool destroyed = false;

    // Which document is showing. `committed_uri` is the address of the document
    // that is on screen, not of a load still in progress (WebKit's own "uri"
    // already moves during a provisional load, while the old page can still
    // call). `builtin_shown` is set only when a load we started with load_html
    // commits, so only our own pages are reported as built-in.
    std::string committed_uri;
    bool builtin_pending = false;
    bool builtin_shown = false;
    std::string builtin_html;  // the last built-in page, to show again after a crash

    gint64 last_recovery_us = 0;

    std::function<bool()> closing;
    BridgeHandler bridge;

    std::string page_url() const {
        if (builtin_shown) return BUILTIN_BASE;
        // Only our own load_html shows an app: document (every app: request
        // fails); anything else under that scheme must not pass for ours.
        if (has_app_scheme(committed_uri)) return "about:blank";
        return committed_uri;
    }
};

using StatePtr = std::shared_ptr<WindowState>;

// Connects a signal whose handler gets the shared state; the connection keeps
// the state alive until the object is finalised.
template <typename F>
void connect(gpointer instance, const char* signal, F handler, const StatePtr& st) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new StatePtr(st),
        [](gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); }, GConnectFlags(0));
}

WindowState& state_of(gpointer data) { return **static_cast<StatePtr*>(data); }

// Finishes one WebKit reply on the GTK thread, whichever thread answers.
class GtkBridgeReply final : public BridgeReply {
public:
    GtkBridgeReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
        : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}

    ~GtkBridgeReply() override {
        if (!done_.load()) finish(std::nullopt, DROPPED_CALL);
    }

    void resolve(const std::string& result_json) override { finish(result_json, {}); }
    void reject(const std::string& message) override { finish(std::nullopt, message); }

private:
    void finish(std::optional<std::string> json, std::string error) {
        if (done_.exchange(true)) return;  // exactly once; later answers are ignored
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* ctx = std::exchange(ctx_, nullptr);
        run_on_gtk([reply, ctx, json = std::move(json), error = std::move(error)] {
            if (json) {
                // Sent as text and parsed by the page: a JavaScript object
                // handed across processes would not keep its members' order.
                JSCValue* value = jsc_value_new_string(ctx, json->c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, error.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    }

    std::atomic<bool> done_{false};
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
};

std::optional<std::string> string_member(JSCValue* obj, const char* name) {
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        gchar* s = jsc_value_to_string(v);
        if (s) out = s;
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    WindowState& st = state_of(data);
    auto fail = [&](const char* msg) {
        webkit_script_message_reply_return_error_message(reply, msg);
        return TRUE;
    };
    if (st.destroyed || !st.bridge) return fail(NO_BRIDGE);
    if (!jsc_value_is_object(value)) return fail(BAD_CALL);
    auto method = string_member(value, "method");
    auto arg = string_member(value, "arg");
    auto sender = string_member(value, "url");
    if (!method || !arg || !sender) return fail(BAD_CALL);
    // A call sent by a document that is no longer the one on screen (its
    // message overtaken by the next page's commit) must not borrow that page's
    // address.
    const std::string shown = st.builtin_shown ? std::string(BUILTIN_BASE) : st.committed_uri;
    const std::string sender_origin = origin_of(*sender);
    if (sender_origin.empty() || sender_origin != origin_of(shown)) return fail(STALE_CALL);

    auto answer = std::make_shared<GtkBridgeReply>(reply, jsc_value_get_context(value));
    try {
        st.bridge(BridgeCall{*method, *arg, st.page_url()}, answer);
    } catch (const std::exception& e) {
        answer->reject(e.what());
    } catch (...) {
        answer->reject(DROPPED_CALL);
    }
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    WindowState& st = state_of(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    st.committed_uri = uri ? uri : "";
    st.builtin_shown = st.builtin_pending && st.committed_uri == BUILTIN_BASE;
    st.builtin_pending = false;
}

// Same-document moves (history.pushState, fragments) change the address without
// a commit; they cannot change the origin, so only same-origin moves are taken.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    WindowState& st = state_of(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (!uri || st.committed_uri.empty()) return;
    if (origin_of(uri) == origin_of(st.committed_uri)) st.committed_uri = uri;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
    // No error page for app: addresses: it would be a document under our own
    // scheme that we did not write.
    return failing_uri && has_app_scheme(failing_uri) ? TRUE : FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    for (GList* l = webkit_context_menu_get_items(menu); l;) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        l = l->next;
        if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
            webkit_context_menu_remove(menu, item);
        }
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowState& st = state_of(data);
    if (!st.closing) return FALSE;
    try {
        return st.closing() ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

void on_destroy(GtkWidget*, gpointer data) {
    WindowState& st = state_of(data);
    st.destroyed = true;
    st.window = nullptr;
    st.view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// Nothing is ever served under app:. Built-in pages are given to the view
// directly, so any request for an app: address (a page, a frame, a resource)
// comes from somewhere else and fails.
void refuse_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "app: 주소는 열 수 없습니다");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

std::string ensure_dir(const gchar* base) {
    gchar* dir = g_build_filename(base, "selvarin", nullptr);
    g_mkdir_with_parents(dir, 0700);
    std::string out = dir;
    g_free(dir);
    return out;
}

WebKitWebContext* make_context() {
    // Browsing data on disk: without the SQLite cookie store WebKitGTK keeps
    // cookies in memory only, and the dashboard's login would not survive a restart.
    const std::string data_dir = ensure_dir(g_get_user_data_dir());
    const std::string cache_dir = ensure_dir(g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
    const std::string cookie_file = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(ctx, "app", refuse_app_scheme, nullptr, nullptr);
    return ctx;
}

WebKitUserContentManager* make_content_manager(const StatePtr& st, bool text_select) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!text_select) {
        WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
            "* { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(ucm, css);
        webkit_user_style_sheet_unref(css);
    }
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        gtk::RELAY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        gtk::BRIDGE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
    WebKitUserScript* api = webkit_user_script_new(gtk::API_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, api);
    webkit_user_script_unref(api);
    // Connected before registering, so no message can slip past the handler.
    connect(ucm, "script-message-with-reply-received::sv", on_bridge_message, st);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, gtk::BRIDGE_HANDLER,
                                                                                gtk::BRIDGE_WORLD)) {
        g_object_unref(ucm);
        throw std::runtime_error("창의 스크립트 연결을 만들 수 없습니다");
    }
    return ucm;
}

void load_builtin(WindowState& st, const std::string& html) {
    if (!st.view) return;
    st.builtin_pending = true;
    st.builtin_html = html;
    webkit_web_view_load_html(st.view, html.c_str(), BUILTIN_BASE);
}

// Shows again what was on screen (or on its way) when the page's process died.
void recover(WindowState& st) {
    if (!st.view) return;
    if (st.builtin_shown || st.builtin_pending || st.committed_uri.empty()) {
        if (!st.builtin_html.empty()) load_builtin(st, st.builtin_html);
    } else {
        webkit_web_view_load_uri(st.view, st.committed_uri.c_str());
    }
}

// Without this a crashed or killed page process leaves the window blank for
// good. A page that keeps crashing is shown again at most every few seconds.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    WindowState& st = state_of(data);
    constexpr gint64 RECOVERY_GAP_US = 5 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    const gint64 wait_us = st.last_recovery_us && now - st.last_recovery_us < RECOVERY_GAP_US
                               ? RECOVERY_GAP_US - (now - st.last_recovery_us)
                               : 0;
    st.last_recovery_us = now + wait_us;
    if (wait_us == 0) {
        recover(st);
        return;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(wait_us / 1000),
        [](gpointer p) -> gboolean {
            recover(state_of(p));
            return G_SOURCE_REMOVE;
        },
        new StatePtr(*static_cast<StatePtr*>(data)), [](gpointer p) { delete static_cast<StatePtr*>(p); });
}

void build(const StatePtr& st, const WindowSettings& s) {
    WebKitUserContentManager* ucm = make_content_manager(st, s.text_select);
    WebKitWebContext* ctx = make_context();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, s.dev_tools ? TRUE : FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                              ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(ctx);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
    GdkGeometry geometry{};
    geometry.min_width = s.min_width;
    geometry.min_height = s.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    st->window = window;
    st->view = view;
    connect(window, "delete-event", on_delete, st);
    connect(window, "destroy", on_destroy, st);
    connect(view, "load-changed", on_load_changed, st);
    connect(view, "notify::uri", on_uri_changed, st);
    connect(view, "load-failed", on_load_failed, st);
    connect(view, "web-process-terminated", on_web_process_terminated, st);
    if (!s.dev_tools) connect(view, "context-menu", on_context_menu, st);

    if (!s.first_html.empty()) {
        load_builtin(*st, s.first_html);
    } else if (!s.first_url.empty()) {
        webkit_web_view_load_uri(view, s.first_url.c_str());
    }
    gtk_widget_show_all(window);
}

void destroy_widgets(WindowState& st) {
    if (st.window) gtk_widget_destroy(st.window);  // "destroy" clears the state
}

class GtkWebWindow final : public Window {
public:
    explicit GtkWebWindow(StatePtr st) : st_(std::move(st)) {}

    ~GtkWebWindow() override {
        run_on_gtk([st = st_] { destroy_widgets(*st); });
    }

    void open(const std::string& url) override {
        run_on_gtk([st = st_, url] {
            if (st->view) webkit_web_view_load_uri(st->view, url.c_str());
        });
    }

    void load_html(const std::string& html) override {
        run_on_gtk([st = st_, html] { load_builtin(*st, html); });
    }

    void show() override {
        run_on_gtk([st = st_] {
            if (st->window) gtk_widget_show(st->window);
        });
    }

    void restore() override {
        run_on_gtk([st = st_] {
            if (!st->window) return;
            gtk_window_deiconify(GTK_WINDOW(st->window));
            gtk_window_present(GTK_WINDOW(st->window));
        });
    }

    void hide() override {
        run_on_gtk([st = st_] {
            if (st->window) gtk_widget_hide(st->window);
        });
    }

    void destroy() override {
        run_on_gtk([st = st_] { destroy_widgets(*st); });
    }

    void on_closing(std::function<bool()> handler) override {
        run_on_gtk([st = st_, handler = std::move(handler)]() mutable { st->closing = std::move(handler); });
    }

    void set_bridge(BridgeHandler handler) override {
        run_on_gtk([st = st_, handler = std::move(handler)]() mutable { st->bridge = std::move(handler); });
    }

    void run(std::function<void()> after) override {
        if (!gtk::on_gtk_thread()) throw std::logic_error("창의 이벤트 루프는 창을 만든 스레드에서만 돌 수 있습니다");
        if (st_->destroyed) return;
        if (after) {
            // Started from the loop itself, so `after` may rely on it running.
            gtk::post([after = std::move(after)] {
                // Detached: the process may end through quit_now while it waits.
                std::thread([after] {
                    try {
                        after();
                    } catch (...) {
                    }
                }).detach();
            });
        }
        gtk::loop_state().running = true;
        gtk_main();
        gtk::loop_state().running = false;
    }

private:
    StatePtr st_;
};

}  // namespace

std::unique_ptr<Window> create_window(const WindowSettings& settings) {
    if (!gtk::ensure_gtk()) throw std::runtime_error("화면을 열 수 없습니다 (디스플레이가 없습니다)");
    auto st = std::make_shared<WindowState>();
    if (gtk::on_gtk_thread()) {
        build(st, settings);
    } else {
        std::string error;
        const bool ran = gtk::run_on_gtk_and_wait(
            [&] {
                try {
                    build(st, settings);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            },
            std::chrono::seconds(10));
        if (!ran) throw std::runtime_error("창을 만들 수 없습니다 (화면 스레드가 응답하지 않습니다)");
        if (!error.empty()) throw std::runtime_error(error);
    }
    return std::make_unique<GtkWebWindow>(std::move(st));
}

void quit_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace sv_platform
