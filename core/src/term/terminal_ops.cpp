#include "term/terminal_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/confirm.h"
#include "access/perms.h"
#include "sessions/job.h"
#include "sessions/lookup.h"
#include "report/device.h"
#include "runtime/agent_threads.h"
#include "term/keys.h"
#include "term/pty.h"
#include "term/terminal_hooks.h"
#include "term/terminal_io.h"
#include "util/clock.h"
#include "util/utf8.h"

extern char** environ;

namespace hand {

namespace {

using namespace std::chrono_literals;

constexpr auto QUIET_POLL = 100ms;
constexpr auto QUIET_MIN_ELAPSED = 300ms;
constexpr auto QUIET_GAP = 600ms;
constexpr auto FIRST_WAIT = 1500ms;
constexpr std::size_t TITLE_MAX_CHARS = 60;

constexpr const char* MSG_TERMINALS_OFF = "用户在「Tembrel助手」里关闭了运行命令和终端";
constexpr const char* MSG_OPEN_REFUSED = "用户没有同意打开终端";

// Built outside the coroutines: GCC 12 miscompiles braced temporaries inside one.
Outcome<Json> failure(std::string message, const char* code) { return OpError{std::move(message), code}; }

// A non-negative integer clamped to lo..hi, else the default.
int size_arg(const Json& args, std::string_view key, int fallback, int lo, int hi) {
  const auto v = non_negative_int(member(args, key));
  if (!v) return fallback;
  return static_cast<int>(
      std::clamp<std::uint64_t>(*v, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)));
}

std::string chosen_title(const Json& args, const std::string& by) {
  if (auto t = string_member(args, "title")) {
    std::string cut = first_chars(*t, TITLE_MAX_CHARS);
    if (!cut.empty()) return cut;
  }
  return default_terminal_title(by);
}

// The agent's own environment with the terminal's three variables set on top.
std::vector<std::string> terminal_environment() {
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TEMBREL_HAND", "1"}};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (std::any_of(std::begin(fixed), std::end(fixed), [&](const auto& f) { return f.first == name; })) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : fixed) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::size_t live_terminals(CoreState& core) {
  std::lock_guard lock(core.terms_mu);
  return static_cast<std::size_t>(
      std::count_if(core.terms.begin(), core.terms.end(), [](const auto& e) { return e.second->alive.load(); }));
}

struct OpenRequest {
  std::string by;
  std::string title;
  std::string cwd_text;
  std::filesystem::path cwd;
  int rows = TERM_DEFAULT_ROWS;
  int cols = TERM_DEFAULT_COLS;
};

// From the pty to the registered terminal with its threads running. Nothing is left behind
// and no sid is used when it fails before registration.
Outcome<std::shared_ptr<Terminal>> open_terminal(const Core& core, const OpenRequest& req, const Executor& ex) {
  auto pty = open_pty(req.rows, req.cols);
  if (auto* e = std::get_if<std::string>(&pty)) return OpError{"打开终端失败:" + *e, "io"};
  const OpenedPty& opened = std::get<OpenedPty>(pty);

  auto term = std::make_shared<Terminal>(req.rows, req.cols);
  term->master_fd = opened.master_fd;  // closed with the terminal from here on
  auto shell = spawn_pty_shell(opened.slave_path, req.cwd, terminal_environment());
  if (auto* e = std::get_if<std::string>(&shell)) return OpError{"启动 shell 失败:" + *e, "io"};
  const SpawnedProcess& spawned = std::get<SpawnedProcess>(shell);
  term->child->pid = spawned.pid;
  term->child->pidfd = spawned.pidfd;

  const int read_fd = ::fcntl(opened.master_fd, F_DUPFD_CLOEXEC, 0);
  const int err = errno;
  term->writer_fd = read_fd >= 0 ? ::fcntl(opened.master_fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (read_fd < 0 || term->writer_fd < 0) {
    const int e = read_fd < 0 ? err : errno;
    if (read_fd >= 0) ::close(read_fd);
    kill_terminal_shell(*term);  // the record's end reaps it
    return OpError{std::system_category().message(e), "io"};
  }

  term->sid = core->next_sid.fetch_add(1) + 1;
  term->title = req.title;
  term->cwd = req.cwd_text;
  term->by = req.by;
  term->at = now_ms();
  {
    std::lock_guard lock(core->terms_mu);
    core->terms[term->sid] = term;
  }
  start_owner_input(core, term, ex);
  if (!start_terminal_threads(core, term, read_fd)) {
    // Without its reader the terminal cannot live: end it as if its shell had died.
    kill_terminal_shell(*term);
    start_agent_thread([core, term] { terminal_exited(*core, *term, std::nullopt); });
  }
  publish_sessions(*core);
  return term;
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

std::string default_terminal_title(const std::string& by) {
  return (by == "owner" ? "你" : "Tembrel") + std::string(" 的终端");
}

asio::awaitable<void> wait_terminal_quiet(std::shared_ptr<Terminal> term, std::chrono::steady_clock::duration max_wait,
                                          std::uint64_t start_seq, bool require_new_output) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(QUIET_POLL);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - start;
    if (elapsed >= max_wait) co_return;
    if (!term->alive.load()) co_return;
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(term->last_output_mu);
      last = term->last_output;
    }
    const bool recent = last > now || now - last < QUIET_GAP;
    const bool settled = !recent && (!require_new_output || term->output_seq.load() != start_seq);
    if (settled && elapsed >= QUIET_MIN_ELAPSED) co_return;
  }
}

Json term_read_result(Terminal& term) {
  std::string screen;
  vt::CursorPosition cursor;
  int rows = 0;
  int cols = 0;
  {
    std::lock_guard lock(term.screen_mu);
    screen = term.screen.screen_text();
    cursor = term.screen.cursor();
    rows = term.screen.rows();
    cols = term.screen.cols();
  }
  std::string output;
  {
    std::lock_guard lock(term.output_mu);
    output.swap(term.output);
  }
  const bool truncated = term.output_truncated.exchange(false);
  const bool alive = term.alive.load();
  std::optional<std::int64_t> code;
  {
    std::lock_guard lock(term.exit_mu);
    code = term.exit_code;
  }
  Json out = Json::object();
  out["sid"] = term.sid;
  out["title"] = term.title;
  out["cwd"] = term.cwd;
  out["alive"] = alive;
  out["exit_code"] = code ? Json(*code) : Json(nullptr);
  out["screen"] = std::move(screen);
  out["cursor"] = Json{{"col", cursor.col}, {"row", cursor.row}};
  out["size"] = Json{{"cols", cols}, {"rows", rows}};
  out["output"] = std::move(output);
  out["output_truncated"] = truncated;
  return out;
}

namespace {

// Steps up to the confirmation, outside the coroutine; none when the open may go on.
std::optional<OpError> open_request(CoreState& core, const std::string& by, const Json& args, OpenRequest& req,
                                    CommandPolicy& policy) {
  const Config config = config_snapshot(core);
  policy = config.commands;
  if (policy == CommandPolicy::off) return OpError{MSG_TERMINALS_OFF, "denied"};
  std::optional<std::string> cwd_arg = string_member(args, "cwd");
  if (cwd_arg && trim_unicode_ws(*cwd_arg).empty()) cwd_arg.reset();
  Outcome<std::filesystem::path> dir = resolve_work_dir(access_scope(core), cwd_arg);
  if (auto* e = std::get_if<OpError>(&dir)) return *e;
  req.cwd = std::get<std::filesystem::path>(dir);
  req.cwd_text = lossy_utf8(req.cwd.native());
  req.by = by;
  req.title = chosen_title(args, by);
  req.cols = size_arg(args, "cols", TERM_DEFAULT_COLS, 20, 400);
  req.rows = size_arg(args, "rows", TERM_DEFAULT_ROWS, 5, 200);
  return std::nullopt;
}

std::optional<OpError> admit(CoreState& core) {
  prune_exited_terminals(core);
  if (live_terminals(core) >= MAX_LIVE_TERMINALS) {
    return OpError{"已经开了 " + std::to_string(MAX_LIVE_TERMINALS) + " 个终端,请先关掉不用的(term_close)",
                   "bad_request"};
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome<Json>> term_open_op(Core core, std::string by, Json args) {
  if (!args.is_object()) args = Json::object();
  OpenRequest req;
  CommandPolicy policy = CommandPolicy::auto_run;
  if (auto refused = open_request(*core, by, args, req, policy)) co_return *refused;
  if (by == "agent" && policy == CommandPolicy::ask) {
    const bool allowed =
        co_await request_confirmation(core, "term_open", "打开一个终端", req.cwd_text, "你设置了每条命令都要确认");
    if (!allowed) co_return failure(MSG_OPEN_REFUSED, "denied");
  }
  if (auto refused = admit(*core)) co_return *refused;
  const Executor ex = co_await asio::this_coro::executor;
  Outcome<std::shared_ptr<Terminal>> opened = open_terminal(core, req, ex);
  if (auto* e = std::get_if<OpError>(&opened)) co_return *e;
  std::shared_ptr<Terminal> term = std::move(std::get<std::shared_ptr<Terminal>>(opened));
  co_await wait_terminal_quiet(term, FIRST_WAIT, 0, false);
  co_return success<Json>(term_read_result(*term));
}

asio::awaitable<Outcome<Json>> term_read_op(Core core, Json args) {
  if (!args.is_object()) args = Json::object();
  Outcome<std::shared_ptr<Terminal>> found = get_terminal(*core, low32_or_zero(member(args, "sid")));
  if (auto* e = std::get_if<OpError>(&found)) co_return *e;
  std::shared_ptr<Terminal> term = std::move(std::get<std::shared_ptr<Terminal>>(found));
  const double wait = wait_seconds_arg(args, TERM_WAIT_MAX_S);
  if (wait > 0) {
    const std::uint64_t seq = term->output_seq.load();
    co_await wait_terminal_quiet(term, seconds(wait), seq, true);
  }
  co_return success<Json>(term_read_result(*term));
}

}  // namespace hand
