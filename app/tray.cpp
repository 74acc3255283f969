// The tray: a StatusNotifierItem whose disabled first line and title follow the status.
// The item has no left-click event; "open" and the secondary activation show the window.
#include <filesystem>

#include <libayatana-appindicator/app-indicator.h>

#include "page/autostart.h"
#include "settings/settings.h"
#include "shell.h"

namespace hand {

namespace {

AppIndicator* g_indicator = nullptr;

// The indicator takes icons by file or theme name; the compiled-in icon is written to the
// user's runtime folder for it.
std::string tray_icon_path() {
  GBytes* bytes = g_resources_lookup_data((std::string(RESOURCE_PREFIX) + "/icons/tray.png").c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return "";
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tembrel-assistant";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  const auto file = dir / (std::string(APP_ID) + ".png");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const bool ok = g_file_set_contents(file.c_str(), data, static_cast<gssize>(size), nullptr);
  g_bytes_unref(bytes);
  return ok ? file.string() : "";
}

void open_assistant_from_tray() {
  if (open_assistant_window(std::nullopt)) open_assistant_in_browser();
}

void toggle_pause() {
  const bool paused = config_snapshot(*shell().core).paused;
  if (!apply_settings_change(*shell().core, [paused](Config& c) { c.paused = !paused; })) refresh_tray();
}

GtkWidget* add_item(GtkWidget* menu, const char* text, void (*action)()) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  if (action) {
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
      reinterpret_cast<void (*)()>(fn)();
    }), reinterpret_cast<gpointer>(action));
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show(item);
  return item;
}

void add_separator(GtkWidget* menu) {
  GtkWidget* sep = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
  gtk_widget_show(sep);
}

}  // namespace

std::string tray_status_text(const Status& status, bool paused) {
  if (std::holds_alternative<StatusLoggedOut>(status)) return "未登录";
  if (std::holds_alternative<StatusLinking>(status)) return "正在登录…";
  if (const auto* c = std::get_if<StatusConnecting>(&status)) return c->attempt == 0 ? "正在连接…" : "连接断开,正在重连…";
  return paused ? "已暂停" : "已连接";
}

std::optional<std::string> build_tray() {
  AppState& st = *shell().state;
  GtkWidget* menu = gtk_menu_new();
  st.status_item = add_item(menu, PRODUCT_NAME, nullptr);
  add_separator(menu);
  add_item(menu, "打开Tembrel", open_assistant_from_tray);
  GtkWidget* open = add_item(menu, "Tembrel助手设置", show_main_window);
  st.pause_item = add_item(menu, "暂停Tembrel助手", toggle_pause);
  add_separator(menu);
  add_item(menu, "退出", [] { g_application_quit(G_APPLICATION(shell().app)); });

  const std::string icon = tray_icon_path();
  g_indicator = app_indicator_new(APP_ID, icon.empty() ? "application-x-executable" : icon.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!g_indicator) return "tray icon";
  app_indicator_set_title(g_indicator, PRODUCT_NAME);
  app_indicator_set_menu(g_indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(g_indicator, open);
  app_indicator_set_status(g_indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::nullopt;
}

void refresh_tray() {
  if (!shell().state) return;
  AppState& st = *shell().state;
  const bool paused = config_snapshot(*st.core).paused;
  if (st.pause_item) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(st.pause_item), paused ? "继续(让Tembrel可以操作这台电脑)" : "暂停Tembrel助手");
  }
  const std::string line = std::string(PRODUCT_NAME) + " · " + tray_status_text(status_snapshot(*st.core), paused);
  if (st.status_item) gtk_menu_item_set_label(GTK_MENU_ITEM(st.status_item), line.c_str());
  // The item's title is what hosts show as its tooltip.
  if (g_indicator) app_indicator_set_title(g_indicator, line.c_str());
}

}  // namespace hand
