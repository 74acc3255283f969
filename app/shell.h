#pragma once
// The desktop program: the settings window with the page, the tray, notifications and the
// assistant windows. Every GTK call happens on the main thread; the core's runtime reaches
// it through run_on_main.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "page/page_commands.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "state/state.h"

namespace hand {

inline constexpr const char* PRODUCT_NAME = "Tembrel助手";
inline constexpr const char* RESOURCE_PREFIX = "/com/quillomere/tembrel-assistant";
inline constexpr const char* PAGE_SCHEME = "tembrel";

struct AppState {
  Core core;
  GtkWidget* pause_item = nullptr;
  GtkWidget* status_item = nullptr;
};

struct Shell {
  GtkApplication* app = nullptr;
  Core core;
  Runtime* runtime = nullptr;
  bool hidden_start = false;
  std::optional<AppState> state;
  GtkWindow* main_window = nullptr;
  // The page's view exists only while the window is shown and for a while after it was hidden.
  WebKitWebView* main_view = nullptr;
  bool page_listening = false;  // the page's event listener is registered
  guint release_timer = 0;
  // The "confirm" events of the questions still waiting for the user, by id.
  std::map<std::uint64_t, std::string> pending_confirms;
  // The event telling the page that no browser took the login's verification address (empty: none).
  std::string login_open_failure;
};

// The one shell of the process (valid from start-up to exit).
Shell& shell();

// Queues `fn` for the main thread's loop; calls made from the main thread queue too, so the
// order of calls is kept.
void run_on_main(std::function<void()> fn);

// Settings window.
// Title, starting size and smallest size of a new top-level window, centred on the screen.
void shape_window(GtkWidget* window, const char* title, int width, int height, int min_width, int min_height);
void create_main_window();
// Creates the page's view when there is none, then unminimises, shows and focuses the window.
void show_main_window();
// A question for the user arrived or was settled (answered, or its time ran out).
void confirmation_pending(std::uint64_t id, std::string event_json);
void confirmation_done(std::uint64_t id);
void emit_hand_event(const std::string& event_json);
PageHooks page_hooks();
// The page's native dialogs ("dialog_open", "dialog_ask") and the clipboard ("clipboard_write");
// false for any other command.
bool dispatch_dialog(const std::string& command, const Json& args, PageReply& reply);

// Tray.
std::optional<std::string> build_tray();
void refresh_tray();
std::string tray_status_text(const Status& status, bool paused);

// Notifications.
void show_notification(const std::string& title, const std::string& body, const std::string& link);

// Assistant windows (main thread).
std::optional<std::string> open_assistant_window(std::optional<std::string> link);
std::optional<std::string> open_assistant_in_browser();
void open_login_page(const std::string& url);
// Hands http and https addresses to the user's default handler; refuses everything else.
std::optional<std::string> open_with_system(const std::string& url);

// The forwarder task of the core's events.
asio::awaitable<void> forward_hand_events(Broadcast<HandEvent>::Receiver rx);

// Test hooks (only in test builds).
void install_test_hooks();

}  // namespace hand
