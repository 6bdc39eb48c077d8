// The floor for start-up and memory: a bare GTK 3 + WebKitGTK window that only
// opens what it is given, with none of the program's own work around it (no
// installation files, no probe, no bridge, no tray, default browsing data).
//   bare_webview [--engine OPTIONS] [--then ADDRESS] [--bridge FILE] --url ADDRESS | --html FILE
//
// --engine tries engine settings that suit a viewer of one local site, as a
// comma-separated list (the engine-settings experiment of bench/run):
//   viewer      the web context's cache model for a document viewer (no
//               memory or disk cache of pages and resources kept for later)
//   no-bfcache  no page cache (back/forward cache)
//   no-extras   no WebGL, WebAudio, media, media streams, DNS prefetching,
//               site-specific quirks
//   no-gpu      hardware acceleration never (the engine paints in software and
//               composites nothing)
// --then loads a second address once the first has finished loading and writes
// how long that navigation took, from the request to its load's end, to
// standard output as "navigation_ms <ms>".
// --bridge puts the program's script bridge into every page as the program
// does (FILE's page-side script in the page's world, the relay in a world of
// its own with the message handler there), so that what the bridge alone costs
// can be told from the rest; calls are never answered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge_scripts.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* g_then = nullptr;
gint64 g_nav_started = 0;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (g_nav_started) {
        std::printf("navigation_ms %.1f\n", (g_get_monotonic_time() - g_nav_started) / 1000.0);
        std::fflush(stdout);
        g_nav_started = 0;
        return;
    }
    if (!g_then) return;
    const char* then = g_then;
    g_then = nullptr;
    g_nav_started = g_get_monotonic_time();
    webkit_web_view_load_uri(view, then);
}

bool has(const std::string& list, const char* word) {
    return ("," + list + ",").find(std::string(",") + word + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    std::string engine;
    const char* url = nullptr;
    const char* file = nullptr;
    const char* bridge = nullptr;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (value && std::strcmp(argv[i], "--engine") == 0)
            engine = argv[++i];
        else if (value && std::strcmp(argv[i], "--then") == 0)
            g_then = argv[++i];
        else if (value && std::strcmp(argv[i], "--bridge") == 0)
            bridge = argv[++i];
        else if (value && std::strcmp(argv[i], "--url") == 0)
            url = argv[++i];
        else if (value && std::strcmp(argv[i], "--html") == 0)
            file = argv[++i];
        else
            ok = false;
    }
    if (!ok || !url == !file) {
        std::fprintf(stderr, "usage: bare_webview [--engine OPTIONS] [--then ADDRESS] [--bridge FILE] --url ADDRESS | --html FILE\n");
        return 2;
    }
    // Read before the display is opened, as the program has its page ready by then too.
    gchar* html = nullptr;
    gchar* page_script = nullptr;
    for (auto [path, out] : {std::pair{file, &html}, std::pair{bridge, &page_script}}) {
        GError* err = nullptr;
        if (path && !g_file_get_contents(path, out, nullptr, &err)) {
            std::fprintf(stderr, "bare_webview: %s\n", err->message);
            g_error_free(err);
            return 1;
        }
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_webview: no display\n");
        return 1;
    }

    WebKitWebContext* ctx = webkit_web_context_get_default();
    if (has(engine, "viewer")) webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSettings* settings = webkit_settings_new();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (has(engine, "no-bfcache")) webkit_settings_set_enable_page_cache(settings, FALSE);
    if (has(engine, "no-extras")) {
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_media(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);
        webkit_settings_set_enable_dns_prefetching(settings, FALSE);
        webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (has(engine, "no-gpu"))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (page_script) {
        namespace gtk = sv::platform::gtk;
        WebKitUserScript* relay = webkit_user_script_new_for_world(
            gtk::RELAY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            gtk::BRIDGE_WORLD, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, relay);
        webkit_user_script_unref(relay);
        WebKitUserScript* page = webkit_user_script_new(page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, page);
        webkit_user_script_unref(page);
        g_free(page_script);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, gtk::BRIDGE_HANDLER,
                                                                                gtk::BRIDGE_WORLD);
    }

    // Same size and order of steps as the program's window: load, then show.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare_webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    if (html) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
        g_free(html);
    } else {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
