#include "term/input.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "access/confirm.h"
#include "access/risk.h"
#include "sessions/lookup.h"
#include "runtime/blocking_pool.h"
#include "runtime/wake_signal.h"
#include "state/config.h"
#include "state/status_log.h"
#include "term/keys.h"
#include "sessions/terminal.h"
#include "term/terminal_io.h"
#include "term/terminal_ops.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

namespace {

using namespace std::chrono_literals;

constexpr auto ECHO_POLL = 40ms;
constexpr auto ECHO_MAX_WAIT = 500ms;
constexpr auto ECHO_QUIET = 60ms;

constexpr const char* ASK_EVERY_LINE = "你设置了每条命令都要确认";
constexpr const char* LINE_NOT_CONFIRMED = "没有得到确认,已取消";

bool is_line_separator(char c) { return c == '\n' || c == '\r' || c == '\x0f'; }

// Built outside the coroutines: GCC 12 miscompiles aggregate temporaries inside one.
OpError paused_error() { return OpError{MSG_PAUSED, "paused"}; }
OpError commands_off_error() { return OpError{MSG_COMMANDS_OFF, "denied"}; }
OpError not_confirmed_error(const std::string& why) {
  return OpError{"这一行要用户在「Tembrel助手」里确认(" + why +
                     "),用户没有同意(或者 60 秒内没有回应),已经用 Ctrl+C 取消。换一种更安全的做法,或者请用户自己执行",
                 "denied"};
}
OpError write_task_failed(const char* what) { return OpError{lossy_utf8(what), "io"}; }
Outcome<Json> failed(OpError e) { return e; }

std::chrono::steady_clock::duration output_age(const Terminal& term) {
  std::lock_guard lock(term.last_output_mu);
  return std::chrono::steady_clock::now() - term.last_output;
}

std::string cursor_line(const Terminal& term) {
  std::lock_guard lock(term.screen_mu);
  return term.screen.cursor_line_text();
}

bool application_cursor_keys(const Terminal& term) {
  std::lock_guard lock(term.screen_mu);
  return term.screen.application_cursor_keys();
}

// Waits until the shell has echoed what was just written: output came since `seq` and has
// been quiet a little, or the longest wait is over.
asio::awaitable<void> echo_wait(const Terminal& term, std::uint64_t seq) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= scaled(ECHO_MAX_WAIT)) co_return;
    co_await sleep_for(scaled(ECHO_POLL));
    if (term.output_seq.load() != seq && output_age(term) >= scaled(ECHO_QUIET)) co_return;
  }
}

// None passes the line; otherwise the refusal to answer.
asio::awaitable<std::optional<OpError>> check_line(Core core, const Terminal& term, std::string line,
                                                   const std::string& by) {
  const CommandPolicy policy = config_snapshot(*core).commands;
  if (policy == CommandPolicy::off) co_return commands_off_error();
  std::string why;
  if (policy == CommandPolicy::ask) {
    why = ASK_EVERY_LINE;
  } else {
    auto label = classify_risk(line);
    if (!label) co_return std::nullopt;
    why = std::move(*label);
  }
  const bool allowed = co_await request_confirmation(core, "term", line, term.cwd, terminal_line_reason(by, why));
  if (allowed) co_return std::nullopt;
  co_return not_confirmed_error(why);
}

}  // namespace

std::string terminal_line_reason(const std::string& by, const std::string& why) {
  return std::string(by == "owner" ? "网页上" : "Tembrel") + "要在终端里执行:" + why;
}

asio::awaitable<std::optional<OpError>> write_terminal_blocking(std::shared_ptr<Terminal> term, std::string bytes) {
  auto task = [term = std::move(term), bytes = std::move(bytes)]() -> std::optional<OpError> {
    return write_terminal(*term, bytes);
  };
  try {
    co_return co_await run_blocking(std::move(task));
  } catch (const std::exception& e) {
    co_return write_task_failed(e.what());
  } catch (...) {
    co_return write_task_failed("unknown exception");
  }
}

asio::awaitable<std::optional<OpError>> send_terminal_input(Core core, std::shared_ptr<Terminal> term,
                                                            std::string bytes, std::string by) {
  if (core->paused.load()) {
    log_activity(*core, by, "term_send", MSG_INPUT_DROPPED_PAUSED, false, std::nullopt);
    co_return paused_error();
  }
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!is_line_separator(bytes[i])) continue;
    if (i > line_start) {
      const std::uint64_t seq = term->output_seq.load();
      if (auto err = co_await write_terminal_blocking(term, bytes.substr(line_start, i - line_start))) co_return err;
      co_await echo_wait(*term, seq);
    }
    std::string line = cursor_line(*term);
    if (auto refusal = co_await check_line(core, *term, line, by)) {
      // The line stays typed on the screen and is cancelled there; nothing after it is written.
      co_await write_terminal_blocking(term, "\x03");
      log_activity(*core, by, "term_send", std::move(line), false, std::string(LINE_NOT_CONFIRMED));
      co_return refusal;
    }
    if (auto err = co_await write_terminal_blocking(term, std::string(1, bytes[i]))) co_return err;
    line_start = i + 1;
  }
  if (line_start < bytes.size()) co_return co_await write_terminal_blocking(term, bytes.substr(line_start));
  co_return std::nullopt;
}

asio::awaitable<void> owner_input_loop(Core core, std::shared_ptr<Terminal> term, TerminalInputReceiver rx) {
  for (;;) {
    std::optional<std::string> chunk = co_await rx.recv();
    if (!chunk) co_return;
    try {
      // A refusal has no one to answer to: its log entry is all that remains of it.
      co_await send_terminal_input(core, term, std::move(*chunk), "owner");
    } catch (...) {
      // Out of memory for a copy, say: that chunk is lost, the next one is typed.
    }
  }
}

void queue_owner_input(Terminal& term, std::string_view payload) {
  std::lock_guard lock(term.input_mu);
  if (term.input) term.input->send(std::string(payload));
}

asio::awaitable<Outcome<Json>> term_send(Core core, std::string by, Json args) {
  auto found = get_terminal(*core, low32_or_zero(member(args, "sid")));
  if (auto* e = std::get_if<OpError>(&found)) co_return failed(std::move(*e));
  std::shared_ptr<Terminal> term = std::get<std::shared_ptr<Terminal>>(std::move(found));
  auto bytes = term_send_bytes(args, application_cursor_keys(*term));
  if (auto* e = std::get_if<OpError>(&bytes)) co_return failed(std::move(*e));
  const std::uint64_t seq = term->output_seq.load();
  if (auto err = co_await send_terminal_input(core, term, std::get<std::string>(std::move(bytes)), by)) {
    co_return failed(std::move(*err));
  }
  const auto wait = std::chrono::duration<double>(term_send_wait_seconds(args));
  co_await wait_terminal_quiet(term, std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait), seq, false);
  co_return success<Json>(term_read_result(*term));
}

}  // namespace hand
