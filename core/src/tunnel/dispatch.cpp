#include "tunnel/dispatch.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "ops/session_registry.h"
#include "sessions/exit_message.h"
#include "jobs/watch.h"
#include "state/events.h"
#include "term/input.h"
#include "sessions/terminal.h"
#include "term/terminal_io.h"
#include "tunnel/link_route.h"
#include "ops/call.h"
#include "report/outbox.h"
#include "settings/settings.h"
#include "state/status_log.h"
#include "tunnel/inbound.h"
#include "runtime/op_slots.h"
#include "util/utf8.h"

namespace hand {

namespace {

constexpr std::size_t RENAME_ERROR_MAX_CHARS = 200;
constexpr std::size_t NOTIFY_TITLE_MAX_CHARS = 80;
constexpr std::size_t NOTIFY_BODY_MAX_CHARS = 200;
constexpr std::size_t NOTIFY_LINK_MAX_CHARS = 60;
// "term_resize" sizes; other defaults than those of "term_open".
constexpr int RESIZE_COLS_MIN = 20;
constexpr int RESIZE_COLS_MAX = 400;
constexpr int RESIZE_COLS_DEFAULT = 80;
constexpr int RESIZE_ROWS_MIN = 5;
constexpr int RESIZE_ROWS_MAX = 200;
constexpr int RESIZE_ROWS_DEFAULT = 24;

// Messages are built outside the coroutines: GCC 12 miscompiles temporaries (braced lists,
// aggregates) inside them.
OutboundMessage busy_reply(std::uint32_t id) {
  const std::string text =
      "这台电脑上同时进行的操作太多(最多 " + std::to_string(MAX_CONCURRENT_OPS) + " 个),请等前面的做完再试";
  return text_message(op_failure_message(id, OpError{text, "busy"}));
}

OutboundMessage pong_message() { return text_message(Json::object({{"t", "pong"}})); }

SessionEnd revoked_end() { return SessionEnd{SessionEnd::Kind::revoked, "这台电脑已经在网页上被移除"}; }

OpCall make_op_call(std::uint32_t id, const Json& msg) {
  OpCall call;
  call.id = id;
  call.op = string_member(msg, "op").value_or("");
  call.by = string_member(msg, "by") == "owner" ? "owner" : "agent";
  const Json* args = member(msg, "args");
  call.args = args != nullptr ? *args : Json::object();
  return call;
}

// Each call on a strand of the runtime of its own (it races awaitables): it runs beside the
// session's reading, dispatching and writing and beside the other calls, never between them.
// Outside the coroutine: GCC 12 mishandles the executor temporaries of a spawn inside one.
void start_call(const Executor& session_ex, asio::awaitable<void> task) {
  const Executor strand = asio::make_strand(runtime_executor(session_ex));
  // Posted: spawned from here, the call would run on this thread, inside the session's
  // strand, up to its first wait.
  asio::post(strand, [strand, task = std::move(task)]() mutable {
    asio::co_spawn(strand, std::move(task), asio::detached);
  });
}

asio::awaitable<void> handle_call_message(TunnelSession& session, std::uint32_t id, const Json& msg) {
  OpCall call = make_op_call(id, msg);
  if (std::optional<OpSlot> slot = try_take_op_slot()) {
    // Detached: the session goes on reading while the call runs, and the call may outlive it.
    const auto ex = co_await asio::this_coro::executor;
    start_call(ex, handle_call(std::move(call), session.core, session.sender, std::move(*slot)));
    co_return;
  }
  OutboundMessage busy = busy_reply(id);
  co_await session.sender.send(std::move(busy));
}

void handle_job_ack(TunnelSession& session, const Json& msg) {
  if (const auto job = string_member(msg, "job")) acknowledge_job(*session.core, *job);
}

void handle_renamed(TunnelSession& session, const Json& msg) {
  const auto name = string_member(msg, "name");
  if (!name) return;
  // Stored as cut, blanks kept: it is the name the server now shows.
  const std::string cut = first_chars(*name, DEVICE_NAME_MAX_CHARS);
  if (trim_unicode_ws(cut).empty()) return;
  CoreState& core = *session.core;
  update_config(core, cut);
  const Status status = status_snapshot(core);
  if (const auto* online = std::get_if<StatusOnline>(&status)) {
    set_status(core, StatusOnline{online->device_id, cut, online->account});
  }
  log_activity(core, "owner", "rename", "本机名改成「" + cut + "」", true, std::nullopt);
}

void handle_rename_err(TunnelSession& session, const Json& msg) {
  const std::string error = first_chars(string_member(msg, "error").value_or("改名失败"), RENAME_ERROR_MAX_CHARS);
  log_activity(*session.core, "owner", "rename", "改名", false, error);
}

void handle_notify(TunnelSession& session, const Json& msg) {
  std::string link = clean_text_field(msg, "link", NOTIFY_LINK_MAX_CHARS);
  if (!is_valid_link_route(link)) link.clear();
  EvNotify ev{clean_text_field(msg, "title", NOTIFY_TITLE_MAX_CHARS), clean_text_field(msg, "body", NOTIFY_BODY_MAX_CHARS),
              std::move(link)};
  publish(*session.core, std::move(ev));
}

void handle_term_watch(TunnelSession& session, const Json& msg) {
  CoreState& core = *session.core;
  const std::uint32_t sid = low32_or_zero(member(msg, "sid"));
  const Json* on_value = member(msg, "on");
  const bool on = on_value != nullptr && on_value->is_boolean() && on_value->get<bool>();
  const bool paused = core.paused.load();
  if (watch_job(core, session.sender, sid, on, paused)) return;
  auto found = get_terminal(core, sid);
  auto* term = std::get_if<std::shared_ptr<Terminal>>(&found);
  if (term == nullptr) return;
  (*term)->watched.store(on);
  if (!on || paused) return;
  send_term_snapshot(**term, session.sender);
  if (!(*term)->alive.load()) {
    std::optional<std::int64_t> code;
    {
      std::lock_guard lock((*term)->exit_mu);
      code = (*term)->exit_code;
    }
    session.sender.try_send(text_message(term_exit_message(sid, code)));
  }
}

// A size member of "term_resize": a non-negative integer, clamped; anything else the default.
int size_member(const Json& msg, std::string_view key, int lo, int hi, int fallback) {
  const auto n = non_negative_int(member(msg, key));
  if (!n) return fallback;
  return static_cast<int>(std::clamp<std::uint64_t>(*n, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)));
}

void handle_term_resize(TunnelSession& session, const Json& msg) {
  const std::uint32_t sid = low32_or_zero(member(msg, "sid"));
  const int cols = size_member(msg, "cols", RESIZE_COLS_MIN, RESIZE_COLS_MAX, RESIZE_COLS_DEFAULT);
  const int rows = size_member(msg, "rows", RESIZE_ROWS_MIN, RESIZE_ROWS_MAX, RESIZE_ROWS_DEFAULT);
  auto found = get_terminal(*session.core, sid);
  if (auto* term = std::get_if<std::shared_ptr<Terminal>>(&found)) resize_terminal(**term, rows, cols);
}

// The owner's keystrokes; what becomes of them (pause, policy) is the terminal's input task's.
void handle_terminal_input(TunnelSession& session, std::uint32_t sid, std::string_view payload) {
  auto found = get_terminal(*session.core, sid);
  if (auto* term = std::get_if<std::shared_ptr<Terminal>>(&found)) queue_owner_input(**term, payload);
}

asio::awaitable<std::optional<SessionEnd>> dispatch(TunnelSession& session, const Json& msg) {
  const std::uint32_t id = low32_or_zero(member(msg, "id"));
  const std::string t = string_member(msg, "t").value_or("");
  if (t == "call") {
    co_await handle_call_message(session, id, msg);
  } else if (t == "ping") {
    // In line with the rest: the server takes the pong as the mark that everything queued
    // before its ping has left.
    OutboundMessage pong = pong_message();
    co_await session.sender.send(std::move(pong));
  } else if (t == "revoked") {
    co_return revoked_end();
  } else if (t == "job_ack") {
    handle_job_ack(session, msg);
  } else if (t == "renamed") {
    handle_renamed(session, msg);
  } else if (t == "rename_err") {
    handle_rename_err(session, msg);
  } else if (t == "notify") {
    handle_notify(session, msg);
  } else if (t == "pause") {
    handle_transfer_pause(session, id);
  } else if (t == "resume") {
    handle_transfer_resume(session, id);
  } else if (t == "abort") {
    handle_transfer_abort(session, id);
  } else if (t == "end") {
    handle_transfer_end(session, id);
  } else if (t == "term_watch") {
    handle_term_watch(session, msg);
  } else if (t == "term_resize") {
    handle_term_resize(session, msg);
  }
  // Every other type, "hello_ok" and "hello_err" included, is ignored without a trace.
  co_return std::nullopt;
}

}  // namespace

std::string clean_text_field(const Json& object, std::string_view key, std::size_t n) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return {};
  const std::string& text = value->get_ref<const std::string&>();
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < n;) {
    const char32_t cp = next_code_point(text, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    append_utf8(out, cp);
    ++count;
  }
  return out;
}

namespace {

// Skips JSON white space from `i`.
void skip_ws(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// The end of the string literal that starts at `i` (after its closing quote), or npos.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`: a string, a whole bracketed container (however
// deep, looked at only for brackets and strings), or a bare token; npos when unterminated.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ++i;
  return i;
}

// "t" and "id" of a top-level object read without parsing the rest: for a message refused
// for its size or depth. Only those two members are kept; none when the object is malformed.
std::optional<Json> shallow_envelope(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t i = 0;
  skip_ws(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  Json out = Json::object();
  for (;;) {
    skip_ws(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t key_end = string_end(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::optional<Json> key = parse_json(s.substr(i, key_end - i));
    i = key_end;
    skip_ws(s, i);
    if (!key || i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skip_ws(s, i);
    const std::size_t end = value_end(s, i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string& name = key->get_ref<const std::string&>();
    if ((name == "t" || name == "id") && !out.contains(name)) {
      if (auto value = parse_json(s.substr(i, end - i))) out[name] = std::move(*value);
    }
    i = end;
    skip_ws(s, i);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i >= s.size() || s[i] != '}') return std::nullopt;
    ++i;
    skip_ws(s, i);
    if (i != s.size()) return std::nullopt;
    return out;
  }
}

OutboundMessage too_large_reply(std::uint32_t id) {
  return text_message(op_failure_message(id, OpError{MSG_CALL_TOO_LARGE, "bad_request"}));
}

}  // namespace

asio::awaitable<std::optional<SessionEnd>> handle_text_message(TunnelSession& session, std::string_view text) {
  std::optional<Json> msg;
  if (text.size() <= TEXT_MESSAGE_MAX) msg = parse_json(text);
  if (!msg) {
    // A call refused only for its limits still gets an answer when its envelope is readable.
    if (text.size() > TEXT_MESSAGE_MAX || !json_within_limits(text)) {
      const std::optional<Json> envelope = shallow_envelope(text);
      if (envelope && string_member(*envelope, "t") == "call" && member(*envelope, "id") != nullptr) {
        OutboundMessage reply = too_large_reply(low32_or_zero(member(*envelope, "id")));
        co_await session.sender.send(std::move(reply));
      }
    }
    co_return std::nullopt;
  }
  try {
    co_return co_await dispatch(session, *msg);
  } catch (...) {
    // Whatever the server sent, a message must not take the session task down.
  }
  co_return std::nullopt;
}

asio::awaitable<void> handle_binary_frame(TunnelSession& session, std::string_view bytes) {
  if (bytes.size() < 5) co_return;
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  const std::uint32_t id = (std::uint32_t{static_cast<std::uint8_t>(bytes[1])} << 24) |
                           (std::uint32_t{static_cast<std::uint8_t>(bytes[2])} << 16) |
                           (std::uint32_t{static_cast<std::uint8_t>(bytes[3])} << 8) |
                           std::uint32_t{static_cast<std::uint8_t>(bytes[4])};
  const std::string_view payload = bytes.substr(5);
  try {
    if (kind == 1) {
      co_await handle_transfer_data(session, id, payload);
    } else if (kind == 3) {
      handle_terminal_input(session, id, payload);
    }
    // Other kinds (2, screen output, flows only to the server) are ignored.
  } catch (...) {
    // Out of memory for a frame's copy, say: the frame is lost, the session goes on.
  }
}

}  // namespace hand
