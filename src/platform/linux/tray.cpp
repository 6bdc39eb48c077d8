// The notification-area icon: an AppIndicator (StatusNotifierItem), which falls
// back to an XEmbed tray icon when no StatusNotifier host runs. A
// StatusNotifier host draws the image from its file itself; for the fallback
// the program hands GTK the icon's pixels, built in at build time, so that
// nothing on the window's thread reads or decodes an image file.
#include "tray.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtk_loop.hpp"
#include "failure_note.hpp"

namespace sv::platform::detail {
// The program's icon as 64 x 64 RGBA pixels (tray_icon.rgba, drawn from
// resources/selvarin.png by the build).
extern const std::string_view TRAY_RGBA;
}  // namespace sv::platform::detail

namespace sv::platform {
namespace {

constexpr int TRAY_PIXELS = 64;

// ---------------------------------------------------------------- the XEmbed fallback

// An AppIndicator whose XEmbed fallback shows given pixels rather than loading
// its image file; otherwise it behaves as the library's own fallback: a left
// click or the menu key opens the menu, a middle click runs the default item.
struct SvIndicator {
    AppIndicator parent;
};
struct SvIndicatorClass {
    AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(SvIndicator, sv_indicator, APP_INDICATOR_TYPE)

constexpr const char* PIXELS_KEY = "sv-tray-pixels";
constexpr const char* MENU_KEY = "sv-tray-menu";

void popup_menu(GtkStatusIcon* icon, guint button, guint32 time, AppIndicator* self) {
    auto* menu = static_cast<GtkMenu*>(g_object_get_data(G_OBJECT(self), MENU_KEY));
    if (!menu) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_icon_activate(GtkStatusIcon* icon, gpointer self) {
    popup_menu(icon, 1, gtk_get_current_event_time(), APP_INDICATOR(self));
}

void on_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
    popup_menu(icon, button, time, APP_INDICATOR(self));
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    if (event->button != 2) return FALSE;
    if (GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(self)))
        gtk_widget_activate(target);
    return TRUE;
}

void on_new_status(AppIndicator* self, const gchar*, gpointer icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon),
                                app_indicator_get_status(self) != APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkStatusIcon* sv_fallback(AppIndicator* self) {
    auto* pixels = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(self), PIXELS_KEY));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = pixels ? gtk_status_icon_new_from_pixbuf(pixels) : gtk_status_icon_new();
    gtk_status_icon_set_name(icon, app_indicator_get_id(self));
    if (const gchar* title = app_indicator_get_title(self)) {
        gtk_status_icon_set_title(icon, title);
        gtk_status_icon_set_tooltip_text(icon, title);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), self);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup), self);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), self);
    g_signal_connect_object(self, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_new_status), icon, GConnectFlags(0));
    on_new_status(self, nullptr, icon);
    return icon;
}

void sv_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(self, icon);
    g_signal_handlers_disconnect_by_data(icon, self);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
}

void sv_indicator_class_init(SvIndicatorClass* klass) {
    AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
    base->fallback = sv_fallback;
    base->unfallback = sv_unfallback;
}

void sv_indicator_init(SvIndicator*) {}

void on_connection_changed(AppIndicator* self, gboolean connected, gpointer menu) {
    if (connected && !app_indicator_get_menu(self)) app_indicator_set_menu(self, GTK_MENU(menu));
}

// The fallback's pixels: the program's icon when it has one, else a plain
// square of `rgb`. Neither reads a file.
GdkPixbuf* fallback_pixels(bool have_icon, unsigned rgb) {
    if (have_icon && detail::TRAY_RGBA.size() == std::size_t(TRAY_PIXELS) * TRAY_PIXELS * 4) {
        // The data is the program's own constant, which the image only reads.
        return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(detail::TRAY_RGBA.data()),
                                        GDK_COLORSPACE_RGB, TRUE, 8, TRAY_PIXELS, TRAY_PIXELS, TRAY_PIXELS * 4,
                                        nullptr, nullptr);
    }
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, TRAY_PIXELS, TRAY_PIXELS);
    if (pb) gdk_pixbuf_fill(pb, ((rgb & 0xffffffu) << 8) | 0xffu);
    return pb;
}

// ---------------------------------------------------------------- the tray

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
        // Tray actions are cosmetic: noted, and the tray goes on.
        note_caught("tray: menu item");
    }
}

bool is_file(const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR); }

// The program's icon as the desktop's own tray code can draw it by itself: the
// PNG installed beside the icon file. Decoding the icon file here would put an
// image decoder and a file write on the window's thread while the first page
// is still to be painted.
std::string installed_png(const std::string& icon_path) {
    const auto dot = icon_path.rfind('.');
    const auto slash = icon_path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    const std::string png = icon_path.substr(0, dot) + ".png";
    return is_file(png) ? png : std::string();
}

// Whether the icon theme has `name` (the package installs it in hicolor), by
// its files: asking GTK's icon theme would have to be done on its thread.
bool theme_has(const std::string& name) {
    std::vector<std::string> roots{g_get_user_data_dir()};
    for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) roots.emplace_back(*d);
    for (const auto& root : roots) {
        for (const char* size : {"64x64", "48x48", "128x128", "32x32", "256x256", "scalable"}) {
            const std::string base = root + "/icons/hicolor/" + size + "/apps/" + name;
            if (is_file(base + ".png") || is_file(base + ".svg")) return true;
        }
    }
    return false;
}

// Replaces `path` with `data` through a temporary file and a rename, without
// waiting for the disk: a lost or stale copy is made again at the next start.
bool write_quickly(const std::string& path, const std::string& data) {
    std::string tmp = path + ".XXXXXX";
    const int fd = g_mkstemp_full(tmp.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (ok && g_rename(tmp.c_str(), path.c_str()) == 0) return true;
    g_unlink(tmp.c_str());
    return false;
}

// A plain square of `rgb` as a PNG file for the indicator, which takes images
// by file name; made only when the program has no icon at all, and kept in
// the cache folder (or a fresh temporary one) under a name of its colour.
std::string plain_image(unsigned rgb) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    if (!pb) return {};
    gdk_pixbuf_fill(pb, ((rgb & 0xffffffu) << 8) | 0xffu);
    gchar* buf = nullptr;
    gsize len = 0;
    const bool encoded = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    g_object_unref(pb);
    if (!encoded) return {};
    const std::string data(buf, len);
    g_free(buf);

    gchar name[32];
    g_snprintf(name, sizeof name, "plain-%06x.png", rgb & 0xffffffu);
    gchar* dir = g_build_filename(g_get_user_cache_dir(), "selvarin", "tray", nullptr);
    const std::string folder = dir;
    g_free(dir);
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) {
        const std::string path = folder + "/" + name;
        gchar* old = nullptr;
        gsize old_len = 0;
        const bool same = g_file_get_contents(path.c_str(), &old, &old_len, nullptr) &&
                          std::string(old, old_len) == data;
        g_free(old);
        if (same || write_quickly(path, data)) return path;
    }
    gchar* tmp = g_dir_make_tmp("selvarin-tray-XXXXXX", nullptr);
    if (!tmp) return {};
    const std::string path = std::string(tmp) + "/" + name;
    g_free(tmp);
    return write_quickly(path, data) ? path : std::string();
}

// What the indicator is given: a file name or a name in the icon theme for a
// StatusNotifier host, and whether the fallback shows the program's icon.
struct TrayImage {
    std::string name;
    bool icon = false;
};

TrayImage tray_image(const std::string& id, const std::string& icon_path, unsigned fallback_rgb) {
    if (!icon_path.empty() && is_file(icon_path)) {
        if (std::string png = installed_png(icon_path); !png.empty()) return {png, true};
        if (theme_has(id)) return {id, true};
    }
    return {plain_image(fallback_rgb), false};
}

TrayPtr build(const std::string& id, const std::string& tooltip, const TrayImage& image, unsigned fallback_rgb,
              std::vector<TrayItem> items) {
    if (!gdk_display_get_default()) return nullptr;
    GdkPixbuf* pixels = fallback_pixels(image.icon, fallback_rgb);
    if (!pixels) return nullptr;
    auto st = std::make_shared<TrayState>();
    st->items = std::move(items);
    st->indicator = APP_INDICATOR(g_object_new(sv_indicator_get_type(), "id", id.c_str(), "category",
                                               "ApplicationStatus", "icon-name", image.name.c_str(), nullptr));
    // Before the fallback can be asked for: it comes from the main loop, later.
    g_object_set_data_full(G_OBJECT(st->indicator), PIXELS_KEY, pixels, g_object_unref);
    const std::string& file = image.name;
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
    // The fallback pops the menu up itself. A StatusNotifier host gets it over
    // D-Bus, once there is one: handing it over parses every item (with a
    // regular expression engine that nothing else here needs).
    g_object_set_data(G_OBJECT(st->indicator), MENU_KEY, st->menu);
    g_signal_connect(st->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed),
                     st->menu);
    if (first) app_indicator_set_secondary_activate_target(st->indicator, first);
    app_indicator_set_status(st->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return st;
}

void teardown(TrayState& st) {
    if (st.indicator) {
        // Nothing may reach the menu once it is gone, should the indicator live on.
        g_signal_handlers_disconnect_by_data(st.indicator, st.menu);
        g_object_set_data(G_OBJECT(st.indicator), MENU_KEY, nullptr);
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
    // Files are looked at here, on the caller's thread (the after-start
    // routine's): the window's thread only builds the indicator.
    const TrayImage image = tray_image(id, icon_path, fallback_rgb);
    if (image.name.empty()) return nullptr;
    TrayPtr st;
    // The indicator lives on the GTK loop; a stuck loop must not hold the
    // caller for ever.
    gtk::run_on_gtk_and_wait([&] { st = build(id, tooltip, image, fallback_rgb, std::move(items)); },
                             std::chrono::seconds(5));
    if (!st) return nullptr;
    return std::make_unique<GtkTray>(std::move(st));
}

}  // namespace sv::platform
