#pragma once
// The desktop program: the core, the tray, notifications and the single-instance
// application. Its windows (the settings window with the page, the assistant windows) live in
// a web-view process of their own that it starts when one is to be shown. Every GTK call
// happens on the main thread; the core's runtime reaches it through run_on_main.
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>

#include "opener.h"
#include "page/page_commands.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "state/state.h"

namespace hand {

inline constexpr const char* PRODUCT_NAME = "Tembrel助手";
inline constexpr const char* RESOURCE_PREFIX = "/com/quillomere/tembrel-assistant";

struct AppState {
  Core core;
  DbusmenuMenuitem* pause_item = nullptr;
  DbusmenuMenuitem* status_item = nullptr;
};

struct Shell {
  GtkApplication* app = nullptr;
  Core core;
  Runtime* runtime = nullptr;
  bool hidden_start = false;
  std::optional<AppState> state;
};

// The one shell of the process (valid from start-up to exit).
Shell& shell();

// Queues `fn` for the main thread's loop; calls made from the main thread queue too, so the
// order of calls is kept.
void run_on_main(std::function<void()> fn);

// The windows, through the web-view process (started when needed).
void show_main_window();
// A core event for the page; a confirmation also shows the window.
void forward_hand_event(const HandEvent& ev);
PageHooks page_hooks();
std::optional<std::string> open_assistant_window(std::optional<std::string> link);
std::optional<std::string> open_assistant_in_browser();
void open_login_page(const std::string& url);
// A test action for the web-view process; false when it does not run.
bool forward_test_action(const std::string& name, const std::string& param);

// Tray.
std::optional<std::string> build_tray();
void refresh_tray();
std::string tray_status_text(const Status& status, bool paused);

// Notifications.
void show_notification(const std::string& title, const std::string& body, const std::string& link);

// The forwarder task of the core's events.
asio::awaitable<void> forward_hand_events(Broadcast<HandEvent>::Receiver rx);

// Test hooks (only in test builds).
void install_test_hooks();

}  // namespace hand
