#pragma once
// The web-view process of the desktop program: the settings window with its page and the
// assistant windows. The program starts it when a window is to be shown; it ends when nothing
// has been shown for a while, and with it everything the web views cost. Page commands go to
// the program, events come from it, over one LineChannel.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "line_channel.h"
#include "page/page_commands.h"

namespace hand {

inline constexpr const char* PRODUCT_NAME = "Tembrel助手";
inline constexpr const char* RESOURCE_PREFIX = "/com/quillomere/tembrel-assistant";
inline constexpr const char* PAGE_SCHEME = "tembrel";

struct Web {
  LineChannel* program = nullptr;
  std::uint64_t received = 0;  // messages from the program so far
  bool idle_reported = false;  // nothing shown, and the program told so
  GtkWindow* main_window = nullptr;
  // The page's view exists only while the window is shown and for a while after it was hidden.
  WebKitWebView* main_view = nullptr;
  bool page_listening = false;  // the page's event listener is registered
  guint release_timer = 0;
  // The "confirm" events of the questions still waiting for the user, by id, with the time
  // each arrived (a page loaded later shows the time it has left).
  struct PendingConfirm {
    std::string event;
    std::chrono::steady_clock::time_point arrived;
  };
  std::map<std::uint64_t, PendingConfirm> pending_confirms;
  // The event telling the page that no browser took the login's verification address (empty:
  // none). The program keeps a copy for the next process.
  std::string login_open_failure;
  // What the last page held that the agent does not (scroll positions, a field being edited, an
  // open card), for the next page; null when there is nothing.
  Json kept_page;
};

Web& web();
void send_to_program(const Json& message);
void set_login_open_failure(std::string event_json);
// Tells the program when nothing is shown any more, so that it can let this process go.
void report_if_idle();

// Settings window.
void shape_window(GtkWidget* window, const char* title, int width, int height, int min_width, int min_height);
void create_main_window();
// Creates the page's view when there is none, then unminimises, shows and focuses the window.
void show_main_window();
void emit_hand_event(const std::string& event_json);
// What the release timer of a hidden window does, at once (test builds' "test-release").
void release_hidden_page_now();
// A question for the user arrived (the core has waited `age` for its answer already) or was
// settled (answered, or its time ran out).
void confirmation_pending(std::uint64_t id, std::string event_json, std::chrono::milliseconds age);
void confirmation_done(std::uint64_t id);
// The event of a pending question with the seconds it has left, for a page that gets it late.
std::string confirmation_event_now(std::uint64_t id);
// A page command's answer from the program.
void answer_page_command(std::uint64_t id, PageAnswer answer);
// The page's native dialogs ("dialog_open", "dialog_ask") and the clipboard ("clipboard_write");
// false for any other command.
bool dispatch_dialog(const std::string& command, const Json& args, PageReply& reply);
// Closes the page's open dialogs (the picker answers null, a question fails unanswered), so
// that nothing covers a confirmation.
void close_page_dialogs();

// Assistant windows. `server` is the program's server setting.
void open_assistant_window(const std::string& server, std::optional<std::string> link);
void open_login_page(const std::string& url, const std::string& server);
bool assistant_windows_open();

// Test actions (test builds only).
void run_test_action(const std::string& name, const std::string& param);

}  // namespace hand
