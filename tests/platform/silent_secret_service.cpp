// Owns the Secret Service's bus name and never answers: a stand-in for a keyring stuck on a prompt.
#include <gio/gio.h>
#include <unistd.h>

namespace {
// Drops every incoming method call before GDBus could answer it (even with an error).
GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}
}  // namespace

int main() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) return 1;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  if (r == nullptr) return 1;
  g_variant_unref(r);
  g_dbus_connection_add_filter(bus, swallow, nullptr, nullptr);
  // Calls arrive but nobody iterates the main context, so none is ever answered.
  for (;;) pause();
}
