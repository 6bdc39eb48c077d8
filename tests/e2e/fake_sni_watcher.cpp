// A StatusNotifier watcher on the session bus, as a desktop's tray host has
// one: it takes every item's registration, says a host is there, and prints
// one line per event ("WATCHING" once it has the name, "REGISTERED <sender>
// <service>" per item) until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

constexpr const char* NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        gchar* line = g_strdup_printf("REGISTERED %s %s", sender, service);
        say(line);
        g_free(line);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable VTABLE = {on_call, on_get, nullptr, {}};

}  // namespace

struct Watcher {
    GDBusNodeInfo* node;
    GMainLoop* loop;
};

int main() {
    Watcher w{g_dbus_node_info_new_for_xml(XML, nullptr), g_main_loop_new(nullptr, FALSE)};
    g_bus_own_name(
        G_BUS_TYPE_SESSION, NAME, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, gpointer data) {
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                              static_cast<Watcher*>(data)->node->interfaces[0], &VTABLE, nullptr,
                                              nullptr, nullptr);
        },
        [](GDBusConnection*, const gchar*, gpointer) { say("WATCHING"); },
        [](GDBusConnection*, const gchar*, gpointer data) { g_main_loop_quit(static_cast<Watcher*>(data)->loop); },
        &w, nullptr);
    g_main_loop_run(w.loop);  // until the name is lost or cannot be had
    g_dbus_node_info_unref(w.node);
    return 1;
}
