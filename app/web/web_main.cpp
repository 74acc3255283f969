// The web-view process: started by the program with its end of the channel as fd 3.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "page/autostart.h"
#include "util/clock.h"
#include "web.h"

// Last: Xlib defines macros (Status, None, ...) that would rename our own names.
#include <gdk/gdkx.h>

namespace hand {

namespace {

constexpr int CHANNEL_FD = 3;

Web& g_web = *new Web;

// Without a display there is nothing to show; the program goes on without us.
int on_display_lost(Display*) { _exit(1); }

void handle_program_message(const Json& m);

void on_program_message(const Json& m) {
  Web& w = web();
  ++w.received;
  handle_program_message(m);
  // The program lets us go only when it has sent nothing since our last report; whatever it
  // sent meanwhile has been handled now, so we report again while nothing is shown.
  if (w.idle_reported) report_if_idle();
}

void handle_program_message(const Json& m) {
  Web& w = web();
  const std::string t = string_member(m, "t").value_or("");
  if (t == "show") {
    show_main_window();
  } else if (t == "event") {
    const std::string text = string_member(m, "event").value_or("");
    const auto ev = parse_json(text);
    const std::string type = ev && ev->is_object() ? string_member(*ev, "type").value_or("") : "";
    const Json* id = ev && ev->is_object() ? member(*ev, type == "confirm" ? "request" : "id") : nullptr;
    // A question given again to a new process comes with how long the core has waited already.
    const auto age = non_negative_int(member(m, "age_ms"));
    const auto waited = std::chrono::milliseconds(std::min<std::uint64_t>(age.value_or(0), 3'600'000));
    if (type == "confirm" && id && id->is_object()) {
      if (auto n = non_negative_int(member(*id, "id"))) {
        confirmation_pending(*n, text, waited);
        if (age) {
          emit_hand_event(confirmation_event_now(*n));
          return;
        }
      }
    } else if (type == "confirm_done") {
      if (auto n = non_negative_int(id)) confirmation_done(*n);
    }
    emit_hand_event(text);
  } else if (t == "assistant") {
    const Json* link = member(m, "link");
    open_assistant_window(string_member(m, "server").value_or(""),
                          link && link->is_string() ? std::optional<std::string>(link->get<std::string>()) : std::nullopt);
  } else if (t == "login_page") {
    open_login_page(string_member(m, "url").value_or(""), string_member(m, "server").value_or(""));
  } else if (t == "reply") {
    const auto id = non_negative_int(member(m, "id"));
    const Json* ok = member(m, "ok");
    if (!id) return;
    if (ok && ok->is_boolean() && ok->get<bool>()) {
      const Json* value = member(m, "value");
      answer_page_command(*id, PageAnswer::success(value ? *value : Json(nullptr)));
    } else {
      answer_page_command(*id, PageAnswer::failure(string_member(m, "error").value_or("")));
    }
  } else if (t == "restore") {
    // From the program, before anything is shown: what the previous process's page held.
    if (const Json* page = member(m, "page"); page && page->is_object()) w.kept_page = *page;
    w.login_open_failure = string_member(m, "login_open_failure").value_or("");
  } else if (t == "test") {
    run_test_action(string_member(m, "action").value_or(""), string_member(m, "param").value_or(""));
  } else if (t == "quit") {
    _exit(0);
  }
}

}  // namespace

Web& web() { return g_web; }

void send_to_program(const Json& message) {
  if (web().program) web().program->send(message);
}

void set_login_open_failure(std::string event_json) {
  if (web().login_open_failure == event_json) return;
  web().login_open_failure = std::move(event_json);
  send_to_program(Json{{"t", "login_open_failed"}, {"event", web().login_open_failure}});
}

void report_if_idle() {
  Web& w = web();
  w.idle_reported = false;
  if (w.main_view || !w.pending_confirms.empty() || assistant_windows_open()) return;
  if (w.main_window && gtk_widget_get_visible(GTK_WIDGET(w.main_window))) return;
  w.idle_reported = true;
  // The program lets us go only when it has sent nothing since: a request on its way wins.
  send_to_program(Json{{"t", "idle"}, {"seen", w.received}});
}

}  // namespace hand

int main(int argc, char** argv) {
  using namespace hand;
#ifdef HAND_TEST_HOOKS
  if (const char* scale = std::getenv("TEMBREL_HAND_TEST_TIME_SCALE")) set_timing_scale(std::atof(scale));
#endif
  g_set_prgname(APP_ID);
  g_set_application_name(PRODUCT_NAME);
  gtk_init(&argc, &argv);
  // Windows carry the desktop id as their class, so that docks and task switchers match them
  // with the desktop entry and its icon.
  gdk_set_program_class(APP_ID);
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource((std::string(RESOURCE_PREFIX) + "/icons/app.png").c_str(), nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  // The program gone: nothing here is of use any more.
  web().program = new LineChannel(CHANNEL_FD, on_program_message, [] { _exit(0); });
  create_main_window();
  gtk_main();
  return 0;
}
