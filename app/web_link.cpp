// The program's side of its web-view process: started when a window is to be shown, told
// what to show, serving the page's commands; let go when it reports that nothing has been
// shown for a while, so that an idle tray program holds no web view at all.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <sys/socket.h>

#include "line_channel.h"
#include "page/assistant_address.h"
#include "page/autostart.h"
#include "settings/settings.h"
#include "shell.h"
#include "tunnel/link_route.h"

#ifndef HAND_WEB_PROGRAM
#define HAND_WEB_PROGRAM "tembrel-web"
#endif

namespace hand {

namespace {

struct WebLink {
  std::unique_ptr<LineChannel> channel;
  std::uint64_t generation = 0;  // of the process the channel leads to
  std::uint64_t sent = 0;        // messages sent to it
  // What the page held that the agent does not, kept while no web-view process runs and given
  // to the next one: the page's own state, and a verification address no browser took.
  Json kept_page;
  std::string login_open_failure;
  // The questions the core waits on, by id, each with the time it arrived: a web-view process
  // that dies takes its copy with it, and its successor gets them from here.
  struct Question {
    std::string event;
    std::chrono::steady_clock::time_point arrived;
  };
  std::map<std::uint64_t, Question> questions;
  guint restart_timer = 0;
  std::chrono::steady_clock::time_point restarted_at{};
};
WebLink& g_link = *new WebLink;

std::filesystem::path own_program() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? std::filesystem::path("tembrel-hand") : p;
}

// Beside the program in a build, else where it is installed.
std::string web_program() {
  const auto beside = own_program().parent_path() / "tembrel-web";
  std::error_code ec;
  return std::filesystem::exists(beside, ec) ? beside.string() : std::string(HAND_WEB_PROGRAM);
}

// From a callback of the channel itself the channel must outlive the call.
void drop_channel_later() {
  auto* old = g_link.channel.release();
  g_link.sent = 0;
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
    delete static_cast<LineChannel*>(p);
    return G_SOURCE_REMOVE;
  }, old, nullptr);
}

void send(const Json& message) {
  if (!g_link.channel || !g_link.channel->open()) return;
  g_link.channel->send(message);
  ++g_link.sent;
}

void serve_page_command(const Json& m) {
  const auto id = non_negative_int(member(m, "id"));
  if (!id) return;
  const std::string command = string_member(m, "command").value_or("");
  const Json* a = member(m, "args");
  const Json args = a ? *a : Json::object();
  const std::uint64_t generation = g_link.generation;
  PageReply reply = [id = *id, generation](PageAnswer answer) {
    run_on_main([id, generation, answer = std::move(answer)] {
      // An answer for a process that has gone is dropped, never given to its successor.
      if (generation != g_link.generation) return;
      Json r = {{"t", "reply"}, {"id", id}, {"ok", answer.ok}};
      if (answer.ok) r["value"] = answer.value;
      else r["error"] = answer.error;
      send(r);
    });
  };
  PageContext ctx{shell().core, shell().runtime->executor(), page_hooks()};
  dispatch_ui_command(ctx, command, args, std::move(reply));
}

void on_web_message(const Json& m) {
  const std::string t = string_member(m, "t").value_or("");
  if (t == "cmd") {
    serve_page_command(m);
  } else if (t == "keep") {
    const Json* page = member(m, "page");
    g_link.kept_page = page && page->is_object() ? *page : Json(nullptr);
  } else if (t == "login_open_failed") {
    g_link.login_open_failure = string_member(m, "event").value_or("");
  } else if (t == "idle") {
    // Only when it has seen everything sent to it: a request on its way keeps it.
    if (non_negative_int(member(m, "seen")) != g_link.sent) return;
    g_link.channel->send(Json{{"t", "quit"}});
    ++g_link.generation;
    drop_channel_later();
  }
}

// Only the questions the core still waits for: an event the forwarder missed must not keep one.
void forget_settled_questions() {
  CoreState& core = *shell().core;
  std::lock_guard lock(core.confirms_mu);
  std::erase_if(g_link.questions, [&](const auto& q) { return !core.confirms.contains(q.first); });
}

bool start_web_process();

// A process that died (killed, out of memory, crashed) while questions wait is replaced, and
// the new one shows them; one that keeps dying is replaced a moment later each time.
constexpr std::chrono::seconds WEB_RESTART_AGAIN_WITHIN{5};
constexpr guint WEB_RESTART_PAUSE_MS = 1000;

gboolean restart_web_process(gpointer) {
  g_link.restart_timer = 0;
  forget_settled_questions();
  if (g_link.questions.empty()) return G_SOURCE_REMOVE;
  g_link.restarted_at = std::chrono::steady_clock::now();
  start_web_process();
  return G_SOURCE_REMOVE;
}

void on_web_closed() {
  ++g_link.generation;
  drop_channel_later();
  forget_settled_questions();
  if (g_link.questions.empty() || g_link.restart_timer) return;
  const bool again = std::chrono::steady_clock::now() - g_link.restarted_at < WEB_RESTART_AGAIN_WITHIN;
  g_link.restart_timer = again ? g_timeout_add(WEB_RESTART_PAUSE_MS, restart_web_process, nullptr)
                               : g_idle_add(restart_web_process, nullptr);
}

// Every open question, with how long the core has waited already: the process shows the
// window and each question with the time it has left.
void send_open_questions() {
  forget_settled_questions();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, q] : g_link.questions) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - q.arrived).count();
    send(Json{{"t", "event"}, {"event", q.event}, {"age_ms", std::max<std::int64_t>(age, 0)}});
  }
}

bool start_web_process() {
  if (g_link.channel && g_link.channel->open()) return true;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const std::string program = web_program();
  gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
  const gint source_fds[] = {sv[1]};
  const gint target_fds[] = {3};
  GPid pid = 0;
  GError* err = nullptr;
  const bool ok = g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1,
                                                   -1, -1, source_fds, target_fds, 1, &pid, nullptr, nullptr, nullptr,
                                                   &err);
  ::close(sv[1]);
  if (!ok) {
    if (err) g_error_free(err);
    ::close(sv[0]);
    return false;
  }
  g_child_watch_add(pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  // Callbacks of a channel already let go of are stale: its successor may be running.
  const std::uint64_t generation = ++g_link.generation;
  g_link.sent = 0;
  g_link.channel = std::make_unique<LineChannel>(
      sv[0], [generation](const Json& m) { if (generation == g_link.generation) on_web_message(m); },
      [generation] { if (generation == g_link.generation) on_web_closed(); });
  if (!g_link.kept_page.is_null() || !g_link.login_open_failure.empty()) {
    send(Json{{"t", "restore"}, {"page", g_link.kept_page}, {"login_open_failure", g_link.login_open_failure}});
    g_link.kept_page = nullptr;
  }
  send_open_questions();
  return true;
}

std::string server_setting() { return config_snapshot(*shell().core).server; }

}  // namespace

void show_main_window() {
  if (start_web_process()) send(Json{{"t", "show"}});
}

void forward_hand_event(const HandEvent& ev) {
  std::string event = hand_event_json(ev);
  if (const auto* c = std::get_if<EvConfirm>(&ev)) {
    g_link.questions.insert_or_assign(c->request.id, WebLink::Question{event, std::chrono::steady_clock::now()});
    // Without a window nothing needs an event, except a question, which shows the window: a
    // process started now gets it with the other open questions.
    if (!g_link.channel || !g_link.channel->open()) {
      start_web_process();
      return;
    }
  } else if (const auto* d = std::get_if<EvConfirmDone>(&ev)) {
    g_link.questions.erase(d->id);
  }
  send(Json{{"t", "event"}, {"event", std::move(event)}});
}

std::optional<std::string> open_assistant_window(std::optional<std::string> link) {
  if (link && (link->empty() || !is_valid_link_route(*link))) link.reset();
  const std::string server = server_setting();
  if (const auto target = assistant_address(server, link); !target.address) return target.error;
  if (!start_web_process()) return "打不开窗口";
  send(Json{{"t", "assistant"}, {"server", server}, {"link", link ? Json(*link) : Json(nullptr)}});
  return std::nullopt;
}

std::optional<std::string> open_assistant_in_browser() {
  return open_with_system(assistant_browser_address(server_setting()));
}

void open_login_page(const std::string& url) {
  if (start_web_process()) send(Json{{"t", "login_page"}, {"url", url}, {"server", server_setting()}});
}

bool forward_test_action(const std::string& name, const std::string& param) {
  if (!g_link.channel || !g_link.channel->open()) return false;
  send(Json{{"t", "test"}, {"action", name}, {"param", param}});
  return true;
}

PageHooks page_hooks() {
  PageHooks h;
  h.refresh_tray = [] { run_on_main(refresh_tray); };
  h.open_login_page = [](std::string url) { run_on_main([url] { open_login_page(url); }); };
  h.open_assistant_window = [](std::function<void(Failure)> done) {
    run_on_main([done] { done(open_assistant_window(std::nullopt)); });
  };
  h.open_assistant_in_browser = [] { return open_assistant_in_browser(); };
  h.open_uri = [](const std::string& url) { return open_with_system(url); };
  h.autostart_enabled = [] { return autostart_enabled(); };
  h.set_autostart = [](bool on) { return set_autostart(on, own_program()); };
  return h;
}

}  // namespace hand
