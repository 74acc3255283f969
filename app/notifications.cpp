// Desktop notifications through the freedesktop Notifications interface; a click on the
// notification (its "default" action) opens the assistant at the notification's link.
#include <map>

#include <gio/gio.h>

#include "page/autostart.h"
#include "shell.h"

namespace hand {

namespace {

constexpr const char* NOTIFY_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFY_PATH = "/org/freedesktop/Notifications";

GDBusConnection* g_bus = nullptr;
std::map<guint32, std::string> g_links;  // notification id → link, main thread only

void on_notify_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* params, gpointer) {
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto it = g_links.find(id);
    if (it == g_links.end() || g_strcmp0(action, "default") != 0) return;
    const std::string link = it->second;
    open_assistant_window(link.empty() ? std::nullopt : std::optional<std::string>(link));
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    g_links.erase(id);
  }
}

GDBusConnection* bus() {
  if (g_bus) return g_bus;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!g_bus) return nullptr;
  g_dbus_connection_signal_subscribe(g_bus, NOTIFY_NAME, NOTIFY_NAME, nullptr, NOTIFY_PATH, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_notify_signal, nullptr, nullptr);
  return g_bus;
}

// Servers that read markup in the body get it escaped, so "<" and "&" show as they are.
bool body_markup(GDBusConnection* conn) {
  static int known = -1;
  if (known >= 0) return known == 1;
  GVariant* caps = g_dbus_connection_call_sync(conn, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!caps) {
    // Unknown: escaping is the safe side. Kept, so that no later notification waits again.
    known = 1;
    return true;
  }
  known = 0;
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(caps, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) known = 1;
  }
  g_variant_iter_free(iter);
  g_variant_unref(caps);
  return known == 1;
}

}  // namespace

void show_notification(const std::string& title, const std::string& body, const std::string& link) {
  GDBusConnection* conn = bus();
  if (!conn) return;
  std::string shown = body;
  if (body_markup(conn)) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    shown = escaped;
    g_free(escaped);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "打开");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(APP_ID));
  GVariant* params = g_variant_new("(susssasa{sv}i)", PRODUCT_NAME, 0u, APP_ID, title.c_str(), shown.c_str(), &actions,
                                   &hints, -1);
  auto* held = new std::string(link);
  g_dbus_connection_call(
      conn, NOTIFY_NAME, NOTIFY_PATH, NOTIFY_NAME, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> link(static_cast<std::string*>(data));
        GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
        if (!out) return;
        guint32 id = 0;
        g_variant_get(out, "(u)", &id);
        g_variant_unref(out);
        g_links[id] = *link;
      },
      held);
}

}  // namespace hand
