// The floor for start-up and memory: a bare GTK 3 + WebKitGTK window that only
// opens what it is given, with none of the program's own work around it (no
// installation files, no probe, no bridge, no tray, default browsing data).
//   bare_webview --url ADDRESS | --html FILE
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "--url") != 0 && std::strcmp(argv[1], "--html") != 0)) {
        std::fprintf(stderr, "usage: bare_webview --url ADDRESS | --html FILE\n");
        return 2;
    }
    // Read before the display is opened, as the program has its page ready by then too.
    gchar* html = nullptr;
    if (std::strcmp(argv[1], "--html") == 0) {
        GError* err = nullptr;
        if (!g_file_get_contents(argv[2], &html, nullptr, &err)) {
            std::fprintf(stderr, "bare_webview: %s\n", err->message);
            g_error_free(err);
            return 1;
        }
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bare_webview: no display\n");
        return 1;
    }

    // Same size and order of steps as the program's window: load, then show.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare_webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (html) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
        g_free(html);
    } else {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
