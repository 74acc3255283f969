// The tray: a StatusNotifierItem served on the session bus by the program itself, its menu
// exported with dbusmenu. Hosts call Activate on a left click (it shows the settings window)
// and open the exported menu on the right button. The menu's first line and the item's title
// and tooltip follow the status.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <vector>

#include "page/autostart.h"
#include "settings/settings.h"
#include "shell.h"

namespace hand {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/StatusNotifierItem/Menu";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

constexpr const char* ITEM_XML = R"xml(<node>
<interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
</node>)xml";

// Lives until the process ends, like the tray itself.
struct Tray {
  GDBusConnection* bus = nullptr;
  GVariant* pixmaps = nullptr;  // a(iiay)
  std::string line = PRODUCT_NAME;  // the title and the tooltip
};
Tray* g_tray = nullptr;

// The application icon in the sizes hosts ask for, as ARGB32 in network byte order.
GVariant* icon_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  GdkPixbuf* src = gdk_pixbuf_new_from_resource((std::string(RESOURCE_PREFIX) + "/icons/app.png").c_str(), nullptr);
  if (src) {
    for (const int size : {16, 22, 24, 32, 48, 64}) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(src, size, size, GDK_INTERP_HYPER);
      if (!scaled) continue;
      GdkPixbuf* px = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
      g_object_unref(scaled);
      if (!px) continue;
      const int stride = gdk_pixbuf_get_rowstride(px);
      const guint8* rgba = gdk_pixbuf_read_pixels(px);
      std::vector<guint8> argb(static_cast<size_t>(size) * size * 4);
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const guint8* p = rgba + y * stride + x * 4;
          guint8* q = &argb[(static_cast<size_t>(y) * size + x) * 4];
          q[0] = p[3];
          q[1] = p[0];
          q[2] = p[1];
          q[3] = p[2];
        }
      }
      g_object_unref(px);
      g_variant_builder_add(&b, "(ii@ay)", size, size,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    g_object_unref(src);
  }
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  // The middle click, the context-menu request (hosts show the exported menu themselves) and
  // scrolling do nothing.
  if (g_strcmp0(method, "Activate") == 0) show_main_window();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                           gpointer) {
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(APP_ID);
  if (p == "Title") return g_variant_new_string(g_tray->line.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") return g_variant_ref(g_tray->pixmaps);
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         g_tray->line.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Every new owner of the watcher's name (the host started or restarted) learns of the item.
void on_watcher_appeared(GDBusConnection* bus, const char*, const char* owner, gpointer) {
  g_dbus_connection_call(
      bus, owner, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem", g_variant_new("(s)", ITEM_PATH), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
        if (v) g_variant_unref(v);
        // A host that refuses the item leaves the program without a tray icon until the next host.
        if (err) {
          g_printerr("tray: the status notifier watcher refused the item: %s\n", err->message);
          g_error_free(err);
        }
      },
      nullptr);
}

void open_assistant_from_tray() {
  if (open_assistant_window(std::nullopt)) open_assistant_in_browser();
}

void toggle_pause() {
  const bool paused = config_snapshot(*shell().core).paused;
  if (!apply_settings_change(*shell().core, [paused](Config& c) { c.paused = !paused; })) refresh_tray();
}

void quit() { g_application_quit(G_APPLICATION(shell().app)); }

DbusmenuMenuitem* add_item(DbusmenuMenuitem* menu, const char* text, void (*action)()) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (text) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text);
  } else {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  }
  if (action) {
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer fn) {
      reinterpret_cast<void (*)()>(fn)();
    }), reinterpret_cast<gpointer>(action));
  } else if (text) {
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  }
  dbusmenu_menuitem_child_append(menu, item);
  g_object_unref(item);  // the menu holds it
  return item;
}

}  // namespace

std::string tray_status_text(const Status& status, bool paused) {
  if (std::holds_alternative<StatusLoggedOut>(status)) return "未登录";
  if (std::holds_alternative<StatusLinking>(status)) return "正在登录…";
  if (const auto* c = std::get_if<StatusConnecting>(&status)) return c->attempt == 0 ? "正在连接…" : "连接断开,正在重连…";
  return paused ? "已暂停" : "已连接";
}

std::optional<std::string> build_tray() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string text = std::string("托盘图标无法建立:") + (err ? err->message : "没有会话总线");
    if (err) g_error_free(err);
    return text;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {on_item_call, on_item_property, nullptr, {}};
  const guint id = g_dbus_connection_register_object(bus, ITEM_PATH, node->interfaces[0], &vtable, nullptr, nullptr, &err);
  g_dbus_node_info_unref(node);
  if (id == 0) {
    std::string text = std::string("托盘图标无法建立:") + (err ? err->message : "");
    if (err) g_error_free(err);
    g_object_unref(bus);
    return text;
  }
  g_tray = new Tray{bus, icon_pixmaps()};

  AppState& st = *shell().state;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  st.status_item = add_item(root, PRODUCT_NAME, nullptr);
  add_item(root, nullptr, nullptr);
  add_item(root, "打开Tembrel", open_assistant_from_tray);
  add_item(root, "Tembrel助手设置", show_main_window);
  st.pause_item = add_item(root, "暂停Tembrel助手", toggle_pause);
  add_item(root, nullptr, nullptr);
  add_item(root, "退出", quit);
  DbusmenuServer* server = dbusmenu_server_new(MENU_PATH);
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);  // the server holds it; the server itself lives as long as the process

  g_bus_watch_name_on_connection(bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, nullptr,
                                 nullptr, nullptr);
  return std::nullopt;
}

void refresh_tray() {
  if (!shell().state) return;
  AppState& st = *shell().state;
  const bool paused = config_snapshot(*st.core).paused;
  if (st.pause_item) {
    dbusmenu_menuitem_property_set(st.pause_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                   paused ? "继续(让Tembrel可以操作这台电脑)" : "暂停Tembrel助手");
  }
  const std::string line = std::string(PRODUCT_NAME) + " · " + tray_status_text(status_snapshot(*st.core), paused);
  if (st.status_item) dbusmenu_menuitem_property_set(st.status_item, DBUSMENU_MENUITEM_PROP_LABEL, line.c_str());
  if (!g_tray || g_tray->line == line) return;
  g_tray->line = line;
  for (const char* signal : {"NewTitle", "NewToolTip"}) {
    g_dbus_connection_emit_signal(g_tray->bus, nullptr, ITEM_PATH, ITEM_IFACE, signal, nullptr, nullptr);
  }
}

}  // namespace hand
