// The notification-area icon: an XEmbed tray icon that the program draws from
// pixels built in at build time, so that nothing on the window's thread reads
// or decodes an image file; or, where a StatusNotifier host runs, an
// AppIndicator (StatusNotifierItem), which the host draws from the icon's file
// itself and which falls back to the same XEmbed icon when the host goes.
// The AppIndicator library and the ones it brings (D-Bus menus, indicator
// widgets: about 370 KiB of the process's memory, and a menu server) serve a
// StatusNotifier host only, so it is loaded when a host's watcher is there, at
// the start or later, and never on a desktop with an XEmbed tray alone.
#include "tray.hpp"

#include <dlfcn.h>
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
#include "thread.hpp"

namespace sv::platform::detail {
// The program's icon as 64 x 64 RGBA pixels (tray_icon.rgba, drawn from
// resources/selvarin.png by the build).
extern const std::string_view TRAY_RGBA;
}  // namespace sv::platform::detail

namespace sv::platform {
namespace {

constexpr int TRAY_PIXELS = 64;
constexpr const char* WATCHER = "org.kde.StatusNotifierWatcher";

// ---------------------------------------------------------------- the AppIndicator library

// The library's functions that the tray uses, from the library loaded by its
// file name (its package is a dependency of ours). The header's casting macros
// would call the library's type function from this file, so plain casts are
// used instead: the type is checked where the object is made.
struct IndicatorLib {
    GType (*get_type)();
    const gchar* (*get_id)(AppIndicator*);
    const gchar* (*get_title)(AppIndicator*);
    AppIndicatorStatus (*get_status)(AppIndicator*);
    void (*set_menu)(AppIndicator*, GtkMenu*);
    void (*set_title)(AppIndicator*, const gchar*);
    void (*set_icon_full)(AppIndicator*, const gchar*, const gchar*);
    void (*set_secondary_activate_target)(AppIndicator*, GtkWidget*);
    void (*set_status)(AppIndicator*, AppIndicatorStatus);
};

template <typename F>
bool symbol(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// Null when the library cannot be had; then the XEmbed icon is all there is.
// Loaded once and kept: its types stay registered for the process's life.
const IndicatorLib* indicator_lib() {
    static const IndicatorLib* const lib = []() -> const IndicatorLib* {
        void* h = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        auto l = std::make_unique<IndicatorLib>();
        const bool ok = symbol(h, "app_indicator_get_type", l->get_type) &&
                        symbol(h, "app_indicator_get_id", l->get_id) &&
                        symbol(h, "app_indicator_get_title", l->get_title) &&
                        symbol(h, "app_indicator_get_status", l->get_status) &&
                        symbol(h, "app_indicator_set_menu", l->set_menu) &&
                        symbol(h, "app_indicator_set_title", l->set_title) &&
                        symbol(h, "app_indicator_set_icon_full", l->set_icon_full) &&
                        symbol(h, "app_indicator_set_secondary_activate_target",
                               l->set_secondary_activate_target) &&
                        symbol(h, "app_indicator_set_status", l->set_status);
        return ok ? l.release() : nullptr;
    }();
    return lib;
}

AppIndicator* as_indicator(gpointer p) { return static_cast<AppIndicator*>(p); }

// ---------------------------------------------------------------- the XEmbed icon

// What the XEmbed icon works with, kept on the object that owns it (the
// AppIndicator, or the icon itself when there is none): a left click or the
// menu key opens the menu, a middle click runs the default item.
constexpr const char* PIXELS_KEY = "sv-tray-pixels";
constexpr const char* MENU_KEY = "sv-tray-menu";
constexpr const char* DEFAULT_KEY = "sv-tray-default";

void popup_menu(GtkStatusIcon* icon, guint button, guint32 time, GObject* owner) {
    auto* menu = static_cast<GtkMenu*>(g_object_get_data(owner, MENU_KEY));
    if (!menu) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void on_icon_activate(GtkStatusIcon* icon, gpointer owner) {
    popup_menu(icon, 1, gtk_get_current_event_time(), G_OBJECT(owner));
}

void on_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer owner) {
    popup_menu(icon, button, time, G_OBJECT(owner));
}

gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer owner) {
    if (event->button != 2) return FALSE;
    if (auto* target = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(owner), DEFAULT_KEY)))
        gtk_widget_activate(target);
    return TRUE;
}

// An XEmbed icon of `pixels` (or an empty one) for `owner` (the icon itself
// when null), which holds the menu and the default item.
GtkStatusIcon* xembed_icon(GdkPixbuf* pixels, const gchar* id, const gchar* title, GObject* owner) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = pixels ? gtk_status_icon_new_from_pixbuf(pixels) : gtk_status_icon_new();
    gtk_status_icon_set_name(icon, id);
    if (title) {
        gtk_status_icon_set_title(icon, title);
        gtk_status_icon_set_tooltip_text(icon, title);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!owner) owner = G_OBJECT(icon);
    g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), owner);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup), owner);
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_release), owner);
    return icon;
}

// ---------------------------------------------------------------- the AppIndicator's fallback

// An AppIndicator whose XEmbed fallback is the icon above, showing given
// pixels rather than loading its image file.
struct SvIndicator {
    AppIndicator parent;
};
struct SvIndicatorClass {
    AppIndicatorClass parent_class;
};

void on_new_status(gpointer self, const gchar*, gpointer icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon),
                                indicator_lib()->get_status(as_indicator(self)) != APP_INDICATOR_STATUS_PASSIVE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkStatusIcon* sv_fallback(AppIndicator* self) {
    const IndicatorLib& lib = *indicator_lib();
    auto* pixels = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(self), PIXELS_KEY));
    GtkStatusIcon* icon = xembed_icon(pixels, lib.get_id(self), lib.get_title(self), G_OBJECT(self));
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

void sv_indicator_class_init(gpointer klass, gpointer) {
    auto* base = static_cast<AppIndicatorClass*>(klass);
    base->fallback = sv_fallback;
    base->unfallback = sv_unfallback;
}

GType sv_indicator_type(const IndicatorLib& lib) {
    static const GType type = g_type_register_static_simple(
        lib.get_type(), "SvIndicator", sizeof(SvIndicatorClass), sv_indicator_class_init, sizeof(SvIndicator),
        nullptr, GTypeFlags(0));
    return type;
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

struct TrayState {
    std::string id;
    std::string tooltip;
    TrayImage image;
    unsigned fallback_rgb = 0;
    std::vector<TrayItem> items;
    GtkWidget* menu = nullptr;
    GtkWidget* default_item = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* icon = nullptr;  // the XEmbed icon, while there is no indicator
    guint watch = 0;                // for a StatusNotifier host's watcher, while there is no indicator
    bool stopped = false;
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

void make_indicator(TrayState& st, const IndicatorLib& lib) {
    GdkPixbuf* pixels = fallback_pixels(st.image.icon, st.fallback_rgb);
    st.indicator = as_indicator(g_object_new(sv_indicator_type(lib), "id", st.id.c_str(), "category",
                                             "ApplicationStatus", "icon-name", st.image.name.c_str(), nullptr));
    // Before the fallback can be asked for: it comes from the main loop, later.
    if (pixels) g_object_set_data_full(G_OBJECT(st.indicator), PIXELS_KEY, pixels, g_object_unref);
    lib.set_title(st.indicator, st.tooltip.c_str());
    lib.set_icon_full(st.indicator, st.image.name.c_str(), st.tooltip.c_str());
    // The fallback pops the menu up itself; a StatusNotifier host gets it over
    // D-Bus, and the indicator registers with the host only once it has one.
    g_object_set_data(G_OBJECT(st.indicator), MENU_KEY, st.menu);
    g_object_set_data(G_OBJECT(st.indicator), DEFAULT_KEY, st.default_item);
    lib.set_menu(st.indicator, GTK_MENU(st.menu));
    if (st.default_item) lib.set_secondary_activate_target(st.indicator, st.default_item);
    lib.set_status(st.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void drop_icon(TrayState& st) {
    if (!st.icon) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(st.icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(std::exchange(st.icon, nullptr));
}

void unwatch(TrayState& st) {
    if (st.watch) g_bus_unwatch_name(std::exchange(st.watch, 0));
}

// A StatusNotifier host's watcher has come: the indicator takes over from the
// XEmbed icon. The library is loaded off the window's thread.
void on_watcher(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    std::weak_ptr<TrayState> weak = *static_cast<std::weak_ptr<TrayState>*>(data);
    auto st = weak.lock();
    if (!st || st->stopped || st->indicator) return;
    run_detached([weak] {
        if (!indicator_lib()) return;  // the XEmbed icon stays
        gtk::run_on_gtk([weak] {
            auto st = weak.lock();
            if (!st || st->stopped || st->indicator) return;
            unwatch(*st);
            make_indicator(*st, *indicator_lib());
            drop_icon(*st);
        });
    });
}

// The XEmbed icon, and a watch for a StatusNotifier host's watcher, which
// brings the indicator when it comes.
void make_icon(const TrayPtr& st) {
    GdkPixbuf* pixels = fallback_pixels(st->image.icon, st->fallback_rgb);
    st->icon = xembed_icon(pixels, st->id.c_str(), st->tooltip.c_str(), nullptr);
    if (pixels) g_object_unref(pixels);
    g_object_set_data(G_OBJECT(st->icon), MENU_KEY, st->menu);
    g_object_set_data(G_OBJECT(st->icon), DEFAULT_KEY, st->default_item);
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    st->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher, nullptr,
                                 new std::weak_ptr<TrayState>(st),
                                 [](gpointer data) { delete static_cast<std::weak_ptr<TrayState>*>(data); });
}

TrayPtr build(const std::string& id, const std::string& tooltip, const TrayImage& image, unsigned fallback_rgb,
              std::vector<TrayItem> items, const IndicatorLib* lib) {
    if (!gdk_display_get_default()) return nullptr;
    auto st = std::make_shared<TrayState>();
    st->id = id;
    st->tooltip = tooltip;
    st->image = image;
    st->fallback_rgb = fallback_rgb;
    st->items = std::move(items);
    st->menu = gtk_menu_new();
    g_object_ref_sink(st->menu);
    for (std::size_t i = 0; i < st->items.size(); ++i) {
        GtkWidget* item = gtk_menu_item_new_with_label(st->items[i].label.c_str());
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_item_activate), new ItemRef{st, i},
            [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(st->menu), item);
        if (!st->default_item) st->default_item = item;
    }
    gtk_widget_show_all(st->menu);
    if (lib)
        make_indicator(*st, *lib);
    else
        make_icon(st);
    return st;
}

void teardown(TrayState& st) {
    st.stopped = true;
    unwatch(st);
    drop_icon(st);
    if (st.indicator) {
        // Nothing may reach the menu once it is gone, should the indicator live on.
        g_object_set_data(G_OBJECT(st.indicator), MENU_KEY, nullptr);
        g_object_set_data(G_OBJECT(st.indicator), DEFAULT_KEY, nullptr);
        indicator_lib()->set_status(st.indicator, APP_INDICATOR_STATUS_PASSIVE);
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

// Whether a StatusNotifier host's watcher is on the session bus. Asks the bus,
// so never on the window's thread.
bool watcher_present() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// A StatusNotifier host (through its watcher on the session bus) or an XEmbed
// tray (the owner of the screen's system-tray selection) shows the icon.
bool tray_host_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
        if (XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None) return true;
    }
    return watcher_present();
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
    // The bus and the library, here too: only with a StatusNotifier host is
    // the library loaded at all.
    const IndicatorLib* lib = watcher_present() ? indicator_lib() : nullptr;
    TrayPtr st;
    // The tray lives on the GTK loop; a stuck loop must not hold the caller
    // for ever.
    gtk::run_on_gtk_and_wait([&] { st = build(id, tooltip, image, fallback_rgb, std::move(items), lib); },
                             std::chrono::seconds(5));
    if (!st) return nullptr;
    return std::make_unique<GtkTray>(std::move(st));
}

}  // namespace sv::platform
