// The notification-area icon: an AppIndicator (StatusNotifierItem), which by
// itself falls back to an XEmbed tray icon when no StatusNotifier host runs.
#include "platform.hpp"

#include <glib/gstdio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtk_loop.hpp"

namespace sv_platform {
namespace {

struct TrayState {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<TrayItem> items;
};

using TrayPtr = std::shared_ptr<TrayState>;

struct ItemRef {
    TrayPtr tray;
    std::size_t index;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<ItemRef*>(data);
    // A copy: the action may stop the tray, which frees the menu and this ref.
    std::function<void()> action = ref->tray->items[ref->index].action;
    if (!action) return;
    try {
        action();
    } catch (...) {
        // Tray actions are cosmetic; their errors are ignored.
    }
}

GdkPixbuf* load_image(const std::string& icon_path, unsigned fallback_rgb) {
    if (!icon_path.empty()) {
        if (GdkPixbuf* pb = gdk_pixbuf_new_from_file(icon_path.c_str(), nullptr)) return pb;
    }
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    if (pb) gdk_pixbuf_fill(pb, ((fallback_rgb & 0xffffffu) << 8) | 0xffu);
    return pb;
}

bool save_png(GdkPixbuf* pb, const std::string& path) {
    gchar* buf = nullptr;
    gsize len = 0;
    if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)) return false;
    std::string data(buf, len);
    g_free(buf);
    try {
        write_file_atomic(path, data);
        return true;
    } catch (...) {
        return false;
    }
}

// The indicator takes an image by file name; it goes to our cache folder, or to
// a fresh temporary folder when that cannot be written.
std::string image_file(GdkPixbuf* pb) {
    gchar* dir = g_build_filename(g_get_user_cache_dir(), "selvarin", "tray", nullptr);
    std::string folder = dir;
    g_free(dir);
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) {
        const std::string path = folder + "/selvarin-tray.png";
        if (save_png(pb, path)) return path;
    }
    gchar* tmp = g_dir_make_tmp("selvarin-tray-XXXXXX", nullptr);
    if (!tmp) return {};
    const std::string path = std::string(tmp) + "/selvarin-tray.png";
    g_free(tmp);
    return save_png(pb, path) ? path : std::string();
}

TrayPtr build(const std::string& id, const std::string& tooltip, const std::string& icon_path,
              unsigned fallback_rgb, std::vector<TrayItem> items) {
    if (!gdk_display_get_default()) return nullptr;
    GdkPixbuf* pb = load_image(icon_path, fallback_rgb);
    if (!pb) return nullptr;
    const std::string file = image_file(pb);
    g_object_unref(pb);
    if (file.empty()) return nullptr;

    auto st = std::make_shared<TrayState>();
    st->items = std::move(items);
    st->indicator = app_indicator_new(id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!st->indicator) return nullptr;
    app_indicator_set_title(st->indicator, tooltip.c_str());
    app_indicator_set_icon_full(st->indicator, file.c_str(), tooltip.c_str());

    st->menu = gtk_menu_new();
    g_object_ref_sink(st->menu);
    GtkWidget* first = nullptr;
    for (std::size_t i = 0; i < st->items.size(); ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(st->items[i].label.c_str());
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_item_activate), new ItemRef{st, i},
            [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(st->menu), item);
        if (!first) first = item;
    }
    gtk_widget_show_all(st->menu);
    app_indicator_set_menu(st->indicator, GTK_MENU(st->menu));
    if (first) app_indicator_set_secondary_activate_target(st->indicator, first);
    app_indicator_set_status(st->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return st;
}

void teardown(TrayState& st) {
    if (st.indicator) {
        app_indicator_set_status(st.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(st.indicator);
        st.indicator = nullptr;
    }
    if (st.menu) {
        // Frees the items' closures and with them their references to `st`.
        gtk_widget_destroy(st.menu);
        g_object_unref(st.menu);
        st.menu = nullptr;
    }
}

// A StatusNotifier host (through its watcher on the session bus) or an XEmbed
// tray (the owner of the screen's system-tray selection) shows the icon; the
// indicator uses whichever there is.
bool tray_host_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
        if (XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None) return true;
    }
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500,
        nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

class GtkTray final : public Tray {
public:
    explicit GtkTray(TrayPtr st) : st_(std::move(st)) {}
    ~GtkTray() override { stop(); }

    void stop() override {
        if (!st_) return;
        gtk::run_on_gtk([st = std::exchange(st_, nullptr)] { teardown(*st); });
    }

    bool shown() override { return st_ && tray_host_present(); }

private:
    TrayPtr st_;
};

}  // namespace

std::unique_ptr<Tray> create_tray(const std::string& id, const std::string& tooltip, const std::string& icon_path,
                                  unsigned fallback_rgb, std::vector<TrayItem> items) {
    if (!gtk::ensure_gtk()) return nullptr;
    TrayPtr st;
    // The indicator lives on the GTK loop; a stuck loop must not hold the
    // caller (the after-start routine) for ever.
    gtk::run_on_gtk_and_wait([&] { st = build(id, tooltip, icon_path, fallback_rgb, std::move(items)); },
                             std::chrono::seconds(5));
    if (!st) return nullptr;
    return std::make_unique<GtkTray>(std::move(st));
}

}  // namespace sv_platform
