// One desktop app per user session, through GIO's application uniqueness on the
// session bus: a second start asks the first to come forward and ends.
#include "desktop.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include "failure_note.hpp"

namespace sv::platform {

bool claim_single_instance(const std::string& id, std::function<void()> on_second_start) {
    // Without a session bus there is nobody to ask, and GIO would try to start
    // one: this start is then simply the only one it knows of.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return true;
    if (!g_application_id_is_valid(id.c_str())) return true;
    // Kept for the life of the process: its name on the bus is what makes it the first.
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    auto* handler = new std::function<void()>(std::move(on_second_start));
    g_signal_connect_data(
        app, "activate",
        G_CALLBACK(+[](GApplication*, gpointer data) {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                if (*f) (*f)();
            } catch (...) {
                // Bringing the window forward is cosmetic.
                sv::platform::note_caught("instance: second start");
            }
        }),
        handler, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        // The bus did not answer: better a second window than none.
        g_clear_error(&error);
        return true;
    }
    if (!g_application_get_is_remote(app)) {
        // Its activations arrive on the default main context, which the window's loop runs.
        g_application_hold(app);
        return true;
    }
    g_application_activate(app);
    if (GDBusConnection* c = g_application_get_dbus_connection(app)) g_dbus_connection_flush_sync(c, nullptr, nullptr);
    g_object_unref(app);
    return false;
}

}  // namespace sv::platform
