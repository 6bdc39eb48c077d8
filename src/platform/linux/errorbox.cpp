// The modal error box, or standard error when there is no display.
#include "desktop.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>

#include "gtk_loop.hpp"

namespace sv::platform {
namespace {

void print_error(const std::string& caption, const std::string& text) {
    std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
}

void run_dialog(const std::string& caption, const std::string& text) {
    // "%s": the text is shown as it is, never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the window manager see the box go before the process moves on.
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

void show_error_box(const std::string& caption, const std::string& text) {
    if (!gtk::ensure_gtk() || !gdk_display_get_default()) {
        print_error(caption, text);
        return;
    }
    if (gtk::on_gtk_thread()) {
        run_dialog(caption, text);
        return;
    }
    // Another thread: the box belongs on the GTK thread, and only a running
    // loop there can show it. The user decides when it closes, so no time-out
    // once it is up.
    if (!gtk::loop_running() ||
        !gtk::run_on_gtk_and_wait([&] { run_dialog(caption, text); }, std::chrono::seconds(5))) {
        print_error(caption, text);
    }
}

bool ask_error_box(const std::string& caption, const std::string& text) {
    bool yes = false;
    auto ask = [&] {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_YES_NO,
                                                   "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        yes = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_YES;
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
    };
    if (!gtk::ensure_gtk() || !gdk_display_get_default()) {
        print_error(caption, text);
        return false;
    }
    if (gtk::on_gtk_thread()) {
        ask();
        return yes;
    }
    if (!gtk::loop_running() || !gtk::run_on_gtk_and_wait(ask, std::chrono::seconds(5))) {
        print_error(caption, text);
        return false;
    }
    return yes;
}

}  // namespace sv::platform
