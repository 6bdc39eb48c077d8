// The main window: a GTK window holding a WebKitGTK web view. Only adapters:
// loading, the injected scripts, relaying messages and reporting commits and
// crashes; what is shown and who may call is decided by the core.
#include "desktop.hpp"
#include "process.hpp"
#include "web_view.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge_scripts.hpp"
#include "gtk_loop.hpp"
#include "failure_note.hpp"

namespace sv::platform {
namespace {

using gtk::run_on_gtk;

// Where pages given as HTML are shown. Nothing is ever served under app: (see
// refuse_app_scheme), so a document there is one we loaded ourselves.
constexpr const char* BUILTIN_ADDRESS = "app://local/";

bool has_app_scheme(const char* uri) { return uri && g_ascii_strncasecmp(uri, "app:", 4) == 0; }

// Lives as long as the widgets (each signal connection holds a reference), so a
// queued request that arrives after destroy finds null widgets and does nothing.
struct WindowState {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool destroyed = false;
    std::shared_ptr<WebViewClient> client;
    // Whether the user's own action started each recent navigation, by the
    // address asked for: the response that decides the top frame's document
    // does not say, the navigation action before it does.
    std::deque<std::pair<std::string, bool>> user_actions;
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

    // The core always answers; this only keeps a promise from hanging if it cannot.
    ~GtkBridgeReply() override { finish(std::nullopt, {}); }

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
    auto answer = std::make_shared<GtkBridgeReply>(reply, jsc_value_get_context(value));
    // What the relay sent; anything else reaches the core as an empty message,
    // which it refuses.
    std::optional<std::string> body, sender;
    if (jsc_value_is_object(value)) {
        body = string_member(value, "body");
        sender = string_member(value, "url");
    }
    if (st.client) st.client->message(sender.value_or(""), body.value_or(""), answer);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    WindowState& st = state_of(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (st.client) st.client->committed(uri ? uri : "");
}

// Same-document moves (history.pushState, fragments) change the address without a commit.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    WindowState& st = state_of(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && st.client) st.client->address_changed(uri);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
    // No error page for app: addresses: it would be a document under our own
    // scheme that we did not write.
    return has_app_scheme(failing_uri) ? TRUE : FALSE;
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
    return st.client && st.client->closing() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    WindowState& st = state_of(data);
    st.destroyed = true;
    st.window = nullptr;
    st.view = nullptr;
    if (gtk_main_level() > 0) gtk_main_quit();
}

// What the top frame may show is the core's decision. A navigation action does
// not say which frame it is for, so the check is made on the response, which
// does: a page's own frames load as they please (they cannot reach the bridge).
// A new window (target="_blank", window.open) is never made: the address is
// shown here or handed on, as the core decides.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    WindowState& st = state_of(data);
    if (!st.client) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string url = uri ? uri : "";
        const bool user = webkit_navigation_action_is_user_gesture(action);
        webkit_policy_decision_ignore(decision);
        if (st.client->may_navigate(url, user)) webkit_web_view_load_uri(view, url.c_str());
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool user = webkit_navigation_action_is_user_gesture(action);
        // A redirect belongs to the navigation it ends: the user's if that one was.
        if (webkit_navigation_action_is_redirect(action) && !st.user_actions.empty())
            user = user || st.user_actions.back().second;
        st.user_actions.emplace_back(uri ? uri : "", user);
        while (st.user_actions.size() > 32) st.user_actions.pop_front();
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string url = uri ? uri : "";
        bool user = false;
        for (auto it = st.user_actions.rbegin(); it != st.user_actions.rend(); ++it) {
            if (it->first != url) continue;
            user = it->second;
            st.user_actions.erase(std::next(it).base());
            break;
        }
        if (!st.client->may_navigate(url, user)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Where a download goes is the user's choice, asked with the core's texts, and
// only when the core allows the download at all. The dialog asks before it
// replaces a file; without the user's yes nothing is replaced.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    WindowState& st = state_of(data);
    const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    std::optional<WebViewClient::SaveDialog> ask;
    if (st.client && st.window) ask = st.client->download(uri ? uri : "");
    if (!ask) {
        webkit_download_cancel(download);
        return TRUE;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(ask->title.c_str(), GTK_WINDOW(st.window),
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, ask->cancel.c_str(),
                                                    GTK_RESPONSE_CANCEL, ask->accept.c_str(), GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (suggested && *suggested) {
        gchar* base = g_path_get_basename(suggested);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(base);
    }
    if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        gtk_file_chooser_set_current_folder(chooser, folder);
    gchar* chosen = nullptr;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) chosen = gtk_file_chooser_get_uri(chooser);
    gtk_widget_destroy(dialog);
    if (!chosen) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // The dialog has asked about an existing file of that name.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, chosen);
    g_free(chosen);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    connect(download, "decide-destination", on_decide_destination, *static_cast<StatePtr*>(data));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    WindowState& st = state_of(data);
    if (st.client) st.client->crashed();
}

// Nothing is ever served under app:. Built-in pages are given to the view
// directly, so any request for an app: address (a page, a frame, a resource)
// comes from somewhere else and fails.
void refuse_app_scheme(WebKitURISchemeRequest* request, gpointer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served");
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

WebKitWebContext* make_context(const StatePtr& st) {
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
    // The built-in pages keep no data and read none, so their documents get an
    // opaque origin: with an origin of its own, each made the network process
    // set up its HTTP session and that origin's storage (about 1.5 MiB) for a
    // page that never goes to the network. The core tells the pages by their
    // address, which stays the same.
    webkit_security_manager_register_uri_scheme_as_no_access(webkit_web_context_get_security_manager(ctx), "app");
    connect(ctx, "download-started", on_download_started, st);
    return ctx;
}

WebKitUserContentManager* make_content_manager(const StatePtr& st, const WebViewSettings& s) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!s.text_select) {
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
    if (!s.start_script.empty()) {
        WebKitUserScript* page = webkit_user_script_new(s.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, page);
        webkit_user_script_unref(page);
    }
    // Connected before registering, so no message can slip past the handler.
    connect(ucm, "script-message-with-reply-received::sv", on_bridge_message, st);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, gtk::BRIDGE_HANDLER,
                                                                                gtk::BRIDGE_WORLD)) {
        g_object_unref(ucm);
        throw WindowError(WindowFailure::bridge_not_connected);
    }
    return ucm;
}

GdkRGBA rgba_of(unsigned rgb) {
    return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// The X server fills a window with its background the moment it is mapped,
// before the program has drawn anything: in the page's colour, the window is
// never black, even while GTK waits for the engine's first frame (which it
// does, for up to half a second, when the web process is busy).
void on_realize(GtkWidget* window, gpointer data) {
    const GdkRGBA colour = rgba_of(*static_cast<unsigned*>(data));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// GTK's own frames, before the engine's first, in the same colour rather than
// the theme's light grey: an app-paintable window draws no background of its
// own, and GDK starts each frame from the window's background.
void paint_background(GtkWidget* window, unsigned rgb) {
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect_data(window, "realize", G_CALLBACK(on_realize), new unsigned(rgb),
                          [](gpointer data, GClosure*) { delete static_cast<unsigned*>(data); }, G_CONNECT_AFTER);
}

void build(const StatePtr& st, const WebViewSettings& s) {
    WebKitUserContentManager* ucm = make_content_manager(st, s);
    WebKitWebContext* ctx = make_context(st);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, s.dev_tools ? TRUE : FALSE);
    // The window shows one local site of plain pages: painted in software, the
    // engine's processes need no GL context (about a fifth less memory for the
    // three processes together) and the first page comes twice as fast, where
    // there is no GPU at least. bench/run's engine settings show the figures,
    // and those of the settings not taken, which changed nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                              ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(ctx);

    // The engine's background too, where the page has none of its own yet.
    const GdkRGBA background = rgba_of(s.background_rgb);
    webkit_web_view_set_background_color(view, &background);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    paint_background(window, s.background_rgb);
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
    connect(view, "decide-policy", on_decide_policy, st);
    if (!s.dev_tools) connect(view, "context-menu", on_context_menu, st);
    // The keyboard goes to the page from the start. Left to the window's own
    // first move of the focus, it depended on how far the engine had got when
    // the window was shown: when that move missed, the user's first Tab only
    // put the focus into the page.
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_widget_show_all(window);
}

void destroy_widgets(WindowState& st) {
    if (st.window) gtk_widget_destroy(st.window);  // "destroy" clears the state
}

class GtkWebView final : public WebView {
public:
    explicit GtkWebView(StatePtr st) : st_(std::move(st)) {}

    ~GtkWebView() override {
        run_on_gtk([st = st_] { destroy_widgets(*st); });
    }

    void load_url(const std::string& url) override {
        if (st_->view) webkit_web_view_load_uri(st_->view, url.c_str());
    }

    void load_html(const std::string& html) override {
        if (st_->view) webkit_web_view_load_html(st_->view, html.c_str(), BUILTIN_ADDRESS);
    }

    void run_on_window_thread(std::function<void()> fn) override { run_on_gtk(std::move(fn)); }

    void run_later(int delay_ms, std::function<void()> fn) override {
        run_on_gtk([delay_ms, fn = std::move(fn)]() mutable {
            g_timeout_add_full(
                G_PRIORITY_DEFAULT, guint(delay_ms > 0 ? delay_ms : 0),
                [](gpointer p) -> gboolean {
                    try {
                        (*static_cast<std::function<void()>*>(p))();
                    } catch (...) {
                        // Nothing may unwind through the C main loop.
                        note_caught("gtk: work run later");
                    }
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        });
    }

    // Modal to the window, without a loop of its own: the answer comes from
    // the main loop. A box closed without an answer counts as yes.
    void ask(const std::string& title, const std::string& question, std::function<void(bool)> answer) override {
        if (!st_->window) return;
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(st_->window),
                                                GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", question.c_str());
        gtk_window_set_title(GTK_WINDOW(box), title.c_str());
        using Answer = std::function<void(bool)>;
        g_signal_connect_data(
            box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                Answer fn = std::move(*static_cast<Answer*>(p));
                gtk_widget_destroy(GTK_WIDGET(d));
                if (!fn) return;
                try {
                    fn(response != GTK_RESPONSE_NO);
                } catch (...) {
                    note_caught("gtk: answer of a question box");
                }
            }),
            new Answer(std::move(answer)), [](gpointer p, GClosure*) { delete static_cast<Answer*>(p); },
            GConnectFlags(0));
        gtk_widget_show(box);
    }

    // The web view makes way for the text, which can be selected and copied.
    void show_failure(const std::string& text) override {
        if (!st_->window) return;
        if (st_->view) gtk_widget_destroy(GTK_WIDGET(std::exchange(st_->view, nullptr)));
        // The theme's own background again, which its text colour is made for,
        // rather than the pages' dark one.
        gtk_widget_set_app_paintable(st_->window, FALSE);
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_selectable(GTK_LABEL(label), TRUE);
        gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
        gtk_container_add(GTK_CONTAINER(st_->window), label);
        gtk_widget_show(label);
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

    void minimize() override {
        run_on_gtk([st = st_] {
            if (st->window) gtk_window_iconify(GTK_WINDOW(st->window));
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

    void run(std::function<void()> after) override {
        if (!gtk::on_gtk_thread()) throw WindowError(WindowFailure::wrong_thread);
        if (st_->destroyed) return;
        if (after) gtk::post(std::move(after));
        gtk::loop_state().running = true;
        gtk_main();
        gtk::loop_state().running = false;
    }

private:
    StatePtr st_;
};

}  // namespace

std::string builtin_address() { return BUILTIN_ADDRESS; }

bool open_in_browser(const std::string& url) {
    // The desktop's own opener picks the user's browser.
    return !start_detached({"xdg-open", url});
}

std::string url_origin(const std::string& url) {
    if (url.empty()) return {};
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(url.c_str());
    if (!o) return {};
    // An address without a host (about:, data:, file:) has no origin to share:
    // WebKit would write "about://" for every one of them alike.
    const gchar* host = webkit_security_origin_get_host(o);
    std::string out;
    if (host && *host) {
        gchar* s = webkit_security_origin_to_string(o);
        out = s ? s : "";
        g_free(s);
    }
    webkit_security_origin_unref(o);
    return out;
}

std::shared_ptr<WebView> create_web_view(const WebViewSettings& settings, std::shared_ptr<WebViewClient> client) {
    if (!gtk::ensure_gtk()) throw WindowError(WindowFailure::no_display);
    auto st = std::make_shared<WindowState>();
    st->client = std::move(client);
    if (gtk::on_gtk_thread()) {
        build(st, settings);
    } else {
        std::optional<WindowFailure> failure;
        const bool ran = gtk::run_on_gtk_and_wait(
            [&] {
                try {
                    build(st, settings);
                } catch (const WindowError& e) {
                    failure = e.kind;
                }
            },
            std::chrono::seconds(10));
        if (!ran) throw WindowError(WindowFailure::not_created);
        if (failure) throw WindowError(*failure);
    }
    return std::make_shared<GtkWebView>(std::move(st));
}

void quit_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace sv::platform
