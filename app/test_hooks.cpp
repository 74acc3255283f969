// Test-only actions on the session bus (test builds only): ask a confirmation here; run a
// script in a page, report and close windows in the web-view process. Each answer is
// appended as one JSON line to $TEMBREL_HAND_TEST_OUT.
#include "shell.h"

#ifdef HAND_TEST_HOOKS
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "access/confirm.h"
#include "test_out.h"
#include "util/json.h"
#endif

namespace hand {

#ifdef HAND_TEST_HOOKS
namespace {

// The windows are the web-view process's: it answers these itself. Without it there is only
// the settings window, hidden and without a view.
void on_test_forward(GSimpleAction* action, GVariant* param, gpointer) {
  const std::string name = g_action_get_name(G_ACTION(action));
  const std::string text = param ? g_variant_get_string(param, nullptr) : "";
  if (forward_test_action(name, text)) return;
  if (name == "test-state") {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    const Json main = {{"name", "main"}, {"visible", false}, {"view", false}, {"urgent", false}, {"active", false}};
    write_test_line({{"tag", "state"}, {"windows", Json::array({main})}, {"screen", {area.width, area.height}}});
  } else if (name == "test-js" || name == "test-js-at") {
    const auto lines = text.find('\n');
    std::string tag = text.substr(0, lines);
    if (name == "test-js-at" && lines != std::string::npos) tag = text.substr(lines + 1, text.find('\n', lines + 1) - lines - 1);
    write_test_line({{"tag", tag}, {"ok", false}, {"error", "no such view"}});
  }
}

// Asks the user as a command under the "ask" policy would; the answer is written out.
void on_test_confirm(GSimpleAction*, GVariant* param, gpointer) {
  std::string command = g_variant_get_string(param, nullptr);
  asio::co_spawn(shell().runtime->executor(),
                 [](std::string command) -> asio::awaitable<void> {
                   const bool allowed = co_await request_confirmation(shell().core, "run", command, "/", "test");
                   run_on_main([allowed] { write_test_line({{"tag", "confirm"}, {"allowed", allowed}}); });
                 }(std::move(command)),
                 asio::detached);
}

}  // namespace

void install_test_hooks() {
  if (!std::getenv("TEMBREL_HAND_TEST_OUT")) return;
  const struct {
    const char* name;
    const GVariantType* parameter;
    GCallback activate;
  } hooks[] = {
      {"test-js", G_VARIANT_TYPE_STRING, G_CALLBACK(on_test_forward)},
      {"test-state", nullptr, G_CALLBACK(on_test_forward)},
      {"test-close", G_VARIANT_TYPE_STRING, G_CALLBACK(on_test_forward)},
      {"test-confirm", G_VARIANT_TYPE_STRING, G_CALLBACK(on_test_confirm)},
      {"test-js-at", G_VARIANT_TYPE_STRING, G_CALLBACK(on_test_forward)},
      {"test-release", nullptr, G_CALLBACK(on_test_forward)},
  };
  for (const auto& h : hooks) {
    GSimpleAction* action = g_simple_action_new(h.name, h.parameter);
    g_signal_connect(action, "activate", h.activate, nullptr);
    g_action_map_add_action(G_ACTION_MAP(shell().app), G_ACTION(action));
    g_object_unref(action);  // the application holds it
  }
}
#else
void install_test_hooks() {}
#endif

}  // namespace hand
