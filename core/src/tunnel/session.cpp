#include "tunnel/session.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "report/device.h"
#include "net/ws_client.h"
#include "report/outbox.h"
#include "settings/settings.h"
#include "state/status_log.h"
#include "tunnel/dispatch.h"
#include "tunnel/tunnel_url.h"
#include "tunnel/writer.h"
#include "util/clock.h"

namespace hand {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::chrono::seconds CONNECT_TIMEOUT_S{20};
constexpr std::chrono::seconds HELLO_TIMEOUT_S{20};
constexpr std::chrono::seconds HEARTBEAT_INTERVAL_S{25};
constexpr std::chrono::seconds SILENCE_LIMIT_S{90};

// Data messages read ahead of the session: the reader reads another one while fewer than this
// many wait unhandled and they hold fewer bytes than the second bound (a large one waits alone).
// Small calls then go from the reader to the session in batches, not one hand-over each.
constexpr std::size_t INBOX_DATA_CAPACITY = 32;
constexpr std::size_t INBOX_DATA_BYTES = 1u << 20;
// Ping and pong frames kept while the session is busy; more are of no further use.
constexpr std::size_t INBOX_CONTROL_CAPACITY = 64;

SessionEnd failed(std::string text) { return {SessionEnd::Kind::failed, std::move(text)}; }
SessionEnd lost(std::string text) { return {SessionEnd::Kind::lost, std::move(text)}; }
SessionEnd restart() { return {SessionEnd::Kind::restart, {}}; }
SessionEnd revoked(std::string text) { return {SessionEnd::Kind::revoked, std::move(text)}; }

bool is_last(const WsEvent& ev) {
  return ev.kind == WsEvent::Kind::close || ev.kind == WsEvent::Kind::ended || ev.kind == WsEvent::Kind::failed;
}

// Tells one waiting task that something changed. Each wait arms a fresh channel before it
// looks at what it waits for: Asio 1.81 leaves a buffered channel refusing sends once a
// receive on it was cancelled, and the waits here are cancelled whenever another branch wins.
class Signal {
 public:
  explicit Signal(Executor ex) : ex_(std::move(ex)) {}
  std::shared_ptr<NotifyChannel> arm() {
    auto ch = std::make_shared<NotifyChannel>(ex_, 1);
    std::lock_guard lock(mu_);
    armed_ = ch;
    return ch;
  }
  void notify() {
    std::shared_ptr<NotifyChannel> ch;
    {
      std::lock_guard lock(mu_);
      ch = std::move(armed_);
    }
    if (ch) ch->try_send(error_code{});
  }

 private:
  Executor ex_;
  std::mutex mu_;
  std::shared_ptr<NotifyChannel> armed_;
};

// What the reader has received and the session not yet handled, in arrival order. The
// reader never has its read cancelled: the session takes from here instead of racing reads.
class Inbox {
 public:
  explicit Inbox(Executor ex) : ready_(ex), room_(ex, 1) {}

  // Reader side: true once there is room for one more data message; false after close().
  asio::awaitable<bool> wait_room() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (data_count_ < INBOX_DATA_CAPACITY && data_bytes_ < INBOX_DATA_BYTES) co_return true;
      }
      error_code ec;
      co_await room_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void push(WsEvent ev) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (ev.kind == WsEvent::Kind::ping || ev.kind == WsEvent::Kind::pong) {
        if (control_count_ >= INBOX_CONTROL_CAPACITY) return;
        ++control_count_;
      } else {
        ++data_count_;
        data_bytes_ += ev.data.size();
      }
      items_.push_back(std::move(ev));
    }
    ready_.notify();
  }

  // Session side.
  std::optional<WsEvent> try_pop() {
    std::optional<WsEvent> ev;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      ev = std::move(items_.front());
      items_.pop_front();
      if (ev->kind == WsEvent::Kind::ping || ev->kind == WsEvent::Kind::pong) {
        --control_count_;
      } else {
        --data_count_;
        data_bytes_ -= ev->data.size();
      }
    }
    room_.try_send(error_code{});
    return ev;
  }
  bool has_item() {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }
  Signal& ready() { return ready_; }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
    }
    room_.try_send(error_code{});
  }

 private:
  std::mutex mu_;
  std::deque<WsEvent> items_;
  std::size_t data_count_ = 0;
  std::size_t data_bytes_ = 0;
  std::size_t control_count_ = 0;
  bool closed_ = false;
  Signal ready_;
  NotifyChannel room_;  // its receive is never cancelled: only the reader waits on it
};

// Runs on the connection's strand for the whole session: one read at a time, each handed on.
asio::awaitable<void> read_messages(std::shared_ptr<WsConnection> ws, std::shared_ptr<Inbox> inbox) {
  try {
    for (;;) {
      if (!co_await inbox->wait_room()) co_return;
      WsEvent ev = co_await ws->read();
      const bool last = is_last(ev);
      inbox->push(std::move(ev));
      if (last) co_return;
    }
  } catch (const std::exception& e) {
    inbox->push(WsEvent{WsEvent::Kind::failed, e.what()});
  } catch (...) {
    inbox->push(WsEvent{WsEvent::Kind::failed, "read failed"});
  }
}

// The result of the connection attempt, handed from the connecting task to the session.
struct ConnectSlot {
  explicit ConnectSlot(Executor ex) : done(std::move(ex)) {}
  std::mutex mu;
  bool finished = false;
  std::optional<std::string> error;
  Signal done;
};

// Runs on the connection's strand; the session may have given up on it meanwhile.
asio::awaitable<void> open_connection(std::shared_ptr<WsConnection> ws, std::shared_ptr<ConnectSlot> slot) {
  std::optional<std::string> error;
  try {
    error = co_await ws->connect();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "connection failed";
  }
  {
    std::lock_guard lock(slot->mu);
    slot->finished = true;
    slot->error = std::move(error);
  }
  slot->done.notify();
}

enum class Branch { source, restart, deadline };

// Waits until the source signals, the restart listener fires or the deadline passes. Only
// notifications take part in the race, so nothing received is ever lost to it.
asio::awaitable<void> race_any(NotifyChannel& source, WakeSignal::Listener& restart_listener, Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  error_code ec1, ec2;
  co_await (source.async_receive(asio::redirect_error(asio::use_awaitable, ec1)) || restart_listener.wait() ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
}

asio::awaitable<void> wait_any(NotifyChannel& source, WakeSignal::Listener& restart_listener, Clock::time_point until) {
  co_await on_own_strand(race_any(source, restart_listener, until));
}

// Not inside a coroutine: a coroutine may resume on another thread, and the compiler may keep
// the address of a thread-local object across that.
[[gnu::noinline]] std::array<Branch, 3> random_order() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::array<Branch, 3> order{Branch::source, Branch::restart, Branch::deadline};
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// One of the branches that are ready now, looked at in a fresh random order each time so
// that none is favoured; waits while none is ready.
template <class SourceReady>
asio::awaitable<Branch> next_branch(Signal& signal, SourceReady source_ready, WakeSignal::Listener& restart_listener,
                                    Clock::time_point deadline) {
  for (;;) {
    // Armed before looking, so a change after the look still ends the wait.
    const std::shared_ptr<NotifyChannel> changed = signal.arm();
    const std::array<Branch, 3> order = random_order();
    for (Branch b : order) {
      const bool ready = b == Branch::source    ? source_ready()
                         : b == Branch::restart ? restart_listener.fired()
                                                : Clock::now() >= deadline;
      if (ready) co_return b;
    }
    co_await wait_any(*changed, restart_listener, deadline);
  }
}

struct Connected {
  Core core;
  std::string token;
  std::uint64_t generation_at_start = 0;
  WakeSignal::Listener& restart_listener;
  std::shared_ptr<WsConnection> ws;
  std::shared_ptr<Inbox> inbox;
  std::optional<TunnelSession> session;
};

asio::awaitable<SessionEnd> handshake_and_loop(Connected& c) {
  CoreState& core = *c.core;
  const Config settings = config_snapshot(core);

  // Hello.
  Json hello = {{"t", "hello"},     {"token", c.token},       {"name", settings.device_name},
                {"os", AGENT_OS},   {"arch", AGENT_ARCH},     {"version", AGENT_VERSION},
                {"info", device_info(core)}};
  OutboundMessage hello_message = text_message(hello);
  hello = Json();
  if (!co_await c.session->sender.send(std::move(hello_message))) co_return failed("channel closed");

  // Handshake: exactly one message answers the hello.
  const auto hello_deadline = Clock::now() + scaled(HELLO_TIMEOUT_S);
  auto inbox_ready = [&] { return c.inbox->has_item(); };
  std::optional<WsEvent> answer;
  while (!answer) {
    const Branch b = co_await next_branch(c.inbox->ready(), inbox_ready, c.restart_listener, hello_deadline);
    if (b == Branch::restart) co_return restart();
    if (b == Branch::deadline) co_return failed("服务器没有回应握手");
    answer = c.inbox->try_pop();
  }
  if (answer->kind == WsEvent::Kind::ended) co_return failed("服务器断开了连接");
  if (answer->kind == WsEvent::Kind::failed) co_return failed("握手失败:" + answer->data);
  std::optional<Json> reply;
  if (answer->kind == WsEvent::Kind::text) reply = parse_json(answer->data);
  const std::string type = reply ? string_member(*reply, "t").value_or("") : "";
  if (type == "hello_err") {
    const std::string message = string_member(*reply, "error").value_or("登录失效");
    const std::string code = string_member(*reply, "code").value_or("");
    if (code == "revoked" || code == "bad_token") co_return revoked(message);
    co_return failed(message);
  }
  if (type != "hello_ok") co_return failed("服务器回应不对");

  // hello_ok, in this order.
  if (core.login_generation.load() != c.generation_at_start) co_return restart();
  {
    const Config fresh = config_snapshot(core);
    if (!fresh.token || *fresh.token != c.token) co_return restart();
  }
  std::string device_id;
  std::string device_name = settings.device_name;
  if (const Json* device = member(*reply, "device"); device != nullptr) {
    device_id = string_member(*device, "id").value_or("");
    if (auto name = string_member(*device, "name")) device_name = std::move(*name);
  }
  if (!device_id.empty() && device_name != settings.device_name) (void)update_config(core, device_name);
  {
    auto published = std::make_shared<OutboundSender>(c.session->sender);
    std::lock_guard lock(core.outbound_mu);
    core.outbound.swap(published);
  }
  set_status(core, StatusOnline{device_id, device_name, settings.account});
  send_info(core);
  resend_outbox(core, c.session->sender);

  auto last_received = Clock::now();
  auto next_tick = last_received + scaled(HEARTBEAT_INTERVAL_S);  // the first tick, due at once, is this one
  std::uint32_t tick_count = 0;

  for (;;) {
    const Branch b = co_await next_branch(c.inbox->ready(), inbox_ready, c.restart_listener, next_tick);
    if (b == Branch::restart) co_return restart();
    if (b == Branch::deadline) {
      next_tick += scaled(HEARTBEAT_INTERVAL_S);
      const auto now = Clock::now();
      // Behind a long write the answers wait in the peer's queue; the peer acknowledging its
      // bytes shows the link alive as well.
      last_received = std::max(last_received, c.ws->peer_progress_at());
      if (now > last_received && now - last_received > scaled(SILENCE_LIMIT_S)) co_return lost("和服务器失去联系");
      // Behind a write in progress the text waits; a control ping goes out between its
      // fragments, and the peer's pong counts as received. Asked before the text is queued,
      // so that the text's own write never counts.
      c.ws->ping_while_writing();
      (void)c.session->sender.try_send(text_message(Json{{"t", "ping"}}));
      if (tick_count++ % 2 == 1) resend_outbox(core, c.session->sender);
      continue;
    }
    std::optional<WsEvent> ev = c.inbox->try_pop();
    if (!ev) continue;
    last_received = Clock::now();
    switch (ev->kind) {
      case WsEvent::Kind::ended:
        co_return lost("服务器断开了连接");
      case WsEvent::Kind::failed:
        co_return lost("连接断开:" + ev->data);
      case WsEvent::Kind::close:
        co_return lost("服务器关闭了连接");
      case WsEvent::Kind::text:
        if (auto end = co_await handle_text_message(*c.session, ev->data)) co_return std::move(*end);
        break;
      case WsEvent::Kind::binary:
        co_await handle_binary_frame(*c.session, ev->data);
        break;
      case WsEvent::Kind::ping:
      case WsEvent::Kind::pong:
        break;
    }
  }
}

}  // namespace

asio::awaitable<SessionEnd> run_tunnel_session(Core core, std::string server, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto restart_listener = core->session_restart.listen(ex);
  const std::uint64_t generation_at_start = core->login_generation.load();

  const TunnelUrl url = build_tunnel_url(server);
  if (!url.error.empty()) co_return failed(url.error);

  // Connecting, raced against the restart signal and the limit.
  // The connection's strand is one of the runtime, not one inside the session's: reading and
  // writing then go on while the session dispatches, instead of taking turns with it.
  auto made = make_ws_connection(runtime_executor(ex), url.url);
  if (!made.connection) co_return failed("连不上服务器:" + made.error);
  std::shared_ptr<WsConnection> ws = std::move(made.connection);
  auto slot = std::make_shared<ConnectSlot>(ex);
  asio::co_spawn(ws->executor(), open_connection(ws, slot), asio::detached);
  auto connect_finished = [&] {
    std::lock_guard lock(slot->mu);
    return slot->finished;
  };
  const Branch b = co_await next_branch(slot->done, connect_finished, restart_listener,
                                        Clock::now() + scaled(CONNECT_TIMEOUT_S));
  if (b != Branch::source) {
    ws->abort();
    co_return b == Branch::restart ? restart() : failed("连接服务器超时");
  }
  if (slot->error) {
    ws->abort();
    co_return failed("连不上服务器:" + *slot->error);
  }

  // Setting up: the reader, the queue and its writer.
  auto inbox = std::make_shared<Inbox>(ex);
  ws->set_control_handler([weak = std::weak_ptr<Inbox>(inbox)](WsEvent ev) {
    if (auto in = weak.lock()) in->push(std::move(ev));
  });
  asio::co_spawn(ws->executor(), read_messages(ws, inbox), asio::detached);
  auto [sender, receiver] = make_outbound_queue(OUTBOUND_QUEUE_CAPACITY);
  OutboundWriter writer = OutboundWriter::start(std::move(receiver), ws);

  Connected c{core, std::move(token), generation_at_start, restart_listener, ws, inbox,
              TunnelSession{core, std::move(sender)}};
  SessionEnd end;
  try {
    end = co_await handshake_and_loop(c);
  } catch (const std::exception& e) {
    end = lost(std::string("连接断开:") + e.what());
  } catch (...) {
    end = lost("连接断开:internal error");
  }

  // The end: no close frame from anyone; the connection simply closes.
  writer.stop();
  c.session.reset();
  inbox->close();
  ws->abort();
  co_return end;
}

}  // namespace hand
