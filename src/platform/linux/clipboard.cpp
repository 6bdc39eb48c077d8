// Clipboard text through GTK's CLIPBOARD selection.
#include "desktop.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "gtk_loop.hpp"

namespace sv::platform {

bool set_clipboard_text(const std::string& text) {
    if (!gtk::ensure_gtk()) return false;
    bool ok = false;
    // X11 clipboards are served by their owner: this process keeps answering
    // requests for the text as long as its loop runs, and hands it to a
    // clipboard manager on store when there is one.
    const bool ran = gtk::run_on_gtk_and_wait(
        [&] {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return;
            GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
            if (!cb) return;
            gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
            gtk_clipboard_store(cb);
            ok = true;
        },
        std::chrono::seconds(3));
    return ran && ok;
}

}  // namespace sv::platform
