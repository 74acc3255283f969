#include "support/fake_tunnel_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/maybe_tls_stream.h"
#include "support/strings.h"
#include "support/test_ca.h"

namespace hand::test {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Hands work to the server's thread while the server exists; afterwards drops it.
struct Poster {
  std::mutex mu;
  bool alive = true;
  Executor ex;
  void post(std::function<void()> f) {
    std::lock_guard lock(mu);
    if (alive) asio::post(ex, std::move(f));
  }
};

}  // namespace

// The live side of one connection; touched on the server's thread only.
struct Link {
  Link(asio::strand<Executor> strand, asio::ssl::context* ctx) : ws(strand, ctx), hold(strand) {}
  websocket::stream<MaybeTlsStream, false> ws;
  std::deque<ServerAction> pending;
  bool writing = false;
  bool stop_reading = false;
  bool held = false;
  asio::steady_timer hold;  // the reader waits on it while held
  std::size_t read_rate = 0;  // bytes a second; 0: as fast as possible
  Clock::time_point read_due;  // when the bytes read so far are due at the rate
  const beast::flat_buffer* reading = nullptr;  // the data message being read
  std::shared_ptr<std::atomic<std::size_t>> repeated = std::make_shared<std::atomic<std::size_t>>(0);
};

struct FakeConnection::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Clock::time_point accepted_at = Clock::now();
  std::string target;
  std::map<std::string, std::string> headers;
  std::vector<ReceivedMessage> messages;
  std::vector<ReceivedPing> pings;
  bool closed = false;
  bool close_frame = false;
  std::uint16_t close_code = 0;

  std::shared_ptr<Poster> poster;
  std::weak_ptr<Link> link;
  std::shared_ptr<std::atomic<std::size_t>> repeated;

  void mark_closed(bool with_close_frame, std::uint16_t code = 0) {
    std::lock_guard lock(mu);
    closed = true;
    close_frame = close_frame || with_close_frame;
    if (with_close_frame) close_code = code;
    cv.notify_all();
  }
};

namespace {

asio::awaitable<void> run_actions(std::shared_ptr<Link> link) {
  auto& ws = link->ws;
  while (!link->pending.empty()) {
    ServerAction a = std::move(link->pending.front());
    link->pending.pop_front();
    switch (a.kind) {
      case ServerAction::Kind::text:
      case ServerAction::Kind::binary: {
        ws.text(a.kind == ServerAction::Kind::text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(a.data), tuple_awaitable);
        (void)ec;
        (void)n;
        break;
      }
      case ServerAction::Kind::raw: {
        // Between two actions no write of the library is under way (the agent sends no ping
        // that it would answer in these tests), so the bytes never split one of its frames.
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(a.data), tuple_awaitable);
        (void)ec;
        (void)n;
        break;
      }
      case ServerAction::Kind::ping: {
        auto [ec] = co_await ws.async_ping({}, tuple_awaitable);
        (void)ec;
        break;
      }
      case ServerAction::Kind::pong: {
        auto [ec] = co_await ws.async_pong({}, tuple_awaitable);
        (void)ec;
        break;
      }
      case ServerAction::Kind::close_frame: {
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
        (void)ec;
        break;
      }
      case ServerAction::Kind::reset: {
        error_code ec;
        ws.next_layer().socket().set_option(asio::socket_base::linger(true, 0), ec);
        ws.next_layer().close();
        break;
      }
      case ServerAction::Kind::drop: {
        // Only our sending side: closing a socket with unread data in it would send a reset.
        error_code ec;
        ws.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      case ServerAction::Kind::stop_reading:
        link->stop_reading = true;
        break;
      case ServerAction::Kind::hold_reading: {
        error_code ec;
        ws.next_layer().socket().set_option(asio::socket_base::receive_buffer_size(16 * 1024), ec);
        link->held = true;
        break;
      }
      case ServerAction::Kind::release_reading:
        link->held = false;
        link->hold.cancel();
        break;
      case ServerAction::Kind::repeat_text: {
        ws.text(true);
        const auto until = Clock::now() + a.duration;
        asio::steady_timer pace(ws.get_executor());
        auto next = Clock::now();
        while (Clock::now() < until) {
          auto [ec, n] = co_await ws.async_write(asio::buffer(a.data), tuple_awaitable);
          (void)n;
          if (ec) break;
          link->repeated->fetch_add(1);
          if (a.interval.count() > 0) {
            next += a.interval;
            pace.expires_at(next);
            auto [tec] = co_await pace.async_wait(tuple_awaitable);
            (void)tec;
          }
        }
        break;
      }
      case ServerAction::Kind::read_rate: {
        // A small window, so that the agent's bytes wait on its side, not in our buffer.
        error_code ec;
        const int window = static_cast<int>(std::max<std::size_t>(a.bytes_per_second / 10, 16 * 1024));
        ws.next_layer().socket().set_option(asio::socket_base::receive_buffer_size(window), ec);
        link->read_rate = a.bytes_per_second;
        link->read_due = Clock::now();
        break;
      }
    }
  }
  link->writing = false;
}

void enqueue(const std::shared_ptr<Link>& link, ServerAction a) {
  link->pending.push_back(std::move(a));
  if (link->writing) return;
  link->writing = true;
  asio::co_spawn(link->ws.get_executor(), run_actions(link), asio::detached);
}

asio::awaitable<void> serve(std::shared_ptr<Link> link, std::shared_ptr<FakeConnection::Impl> conn,
                            ConnectionScript script, const FakeTunnelServer::Options& options) {
  const bool keep_binary_data = options.keep_binary_data;
  const bool keep_text_data = options.keep_text_data;
  try {
    auto& stream = link->ws.next_layer();
    if (script.upgrade == ConnectionScript::Upgrade::hang) co_return;  // the server keeps the socket open
    if (auto* tls = stream.tls()) {
      auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (ec) {
        conn->mark_closed(false);
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    {
      auto [ec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
      (void)n;
      if (ec) {
        conn->mark_closed(false);
        co_return;
      }
    }
    {
      std::lock_guard lock(conn->mu);
      conn->target = std::string(req.target());
      for (const auto& field : req) conn->headers[ascii_lower(field.name_string())] = std::string(field.value());
    }
    if (script.upgrade == ConnectionScript::Upgrade::refuse) {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "refused by the test";
      res.prepare_payload();
      auto [ec, n] = co_await http::async_write(stream, res, tuple_awaitable);
      (void)ec;
      (void)n;
      stream.close();
      conn->mark_closed(false);
      co_return;
    }
    link->ws.read_message_max(256u * 1024 * 1024);
    if (!script.upgrade_fields.empty()) {
      link->ws.set_option(websocket::stream_base::decorator([fields = script.upgrade_fields](websocket::response_type& res) {
        for (const auto& [name, value] : fields) res.insert(name, value);
      }));
    }
    {
      auto [ec] = co_await link->ws.async_accept(req, tuple_awaitable);
      if (ec) {
        conn->mark_closed(false);
        co_return;
      }
    }
    link->ws.control_callback([raw = link.get(), conn](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lock(conn->mu);
      conn->pings.push_back(ReceivedPing{Clock::now(), raw->reading != nullptr && raw->reading->size() > 0});
    });
    bool first = true;
    for (;;) {
      if (link->stop_reading) co_return;  // the link stays open, unread
      while (link->held) {
        link->hold.expires_at(Clock::time_point::max());
        auto [hec] = co_await link->hold.async_wait(tuple_awaitable);
        (void)hec;
      }
      beast::flat_buffer message;
      link->reading = &message;
      error_code ec;
      if (link->read_rate == 0) {
        auto [rec, n] = co_await link->ws.async_read(message, tuple_awaitable);
        (void)n;
        ec = rec;
      } else {
        // A tenth of a second's worth at a time, each read waiting until its bytes are due at
        // the rate. Time spent idle earns at most one piece of credit: the rate holds over any
        // stretch, so a long message can't rush through after the agent was slow.
        const std::size_t piece = std::max<std::size_t>(link->read_rate / 10, 1);
        const auto piece_time = time_at_rate(piece, link->read_rate);
        asio::steady_timer pause(link->ws.get_executor());
        do {
          auto [rec, n] = co_await link->ws.async_read_some(message, piece, tuple_awaitable);
          ec = rec;
          if (ec) break;
          link->read_due = std::max(link->read_due, Clock::now() - piece_time) + time_at_rate(n, link->read_rate);
          pause.expires_at(link->read_due);
          auto [tec] = co_await pause.async_wait(tuple_awaitable);
          (void)tec;
        } while (!link->ws.is_message_done());
      }
      link->reading = nullptr;
      if (ec) {
        conn->mark_closed(ec == websocket::error::closed, link->ws.reason().code);
        co_return;
      }
      {
        ReceivedMessage m;
        m.kind = link->ws.got_text() ? ReceivedMessage::Kind::text : ReceivedMessage::Kind::binary;
        m.size = message.size();
        if (options.on_message) {
          const auto bytes = message.cdata();
          options.on_message(m.kind, std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
        }
        if (m.kind == ReceivedMessage::Kind::text ? keep_text_data : keep_binary_data) m.data = beast::buffers_to_string(message.data());
        m.at = Clock::now();
        std::lock_guard lock(conn->mu);
        conn->messages.push_back(std::move(m));
        conn->cv.notify_all();
      }
      if (first) {
        first = false;
        for (auto& a : script.after_hello) enqueue(link, std::move(a));
      }
    }
  } catch (...) {
    link->reading = nullptr;
    conn->mark_closed(false);
  }
}

}  // namespace

// ---- ReceivedMessage ------------------------------------------------------------------

Json ReceivedMessage::json() const {
  if (kind != Kind::text) return nullptr;
  return parse_json(data).value_or(Json(nullptr));
}

std::string ReceivedMessage::type() const {
  const Json j = json();
  return string_member(j, "t").value_or("");
}

// ---- ConnectionScript -----------------------------------------------------------------

ConnectionScript ConnectionScript::hello_ok(Json device) {
  ConnectionScript s;
  s.after_hello.push_back(ServerAction::json(Json{{"t", "hello_ok"}, {"device", std::move(device)}}));
  return s;
}

ConnectionScript ConnectionScript::hello_ok_without_device() {
  ConnectionScript s;
  s.after_hello.push_back(ServerAction::json(Json{{"t", "hello_ok"}}));
  return s;
}

ConnectionScript ConnectionScript::hello_err(Json error, Json code) {
  Json msg{{"t", "hello_err"}};
  if (!error.is_null()) msg["error"] = std::move(error);
  if (!code.is_null()) msg["code"] = std::move(code);
  ConnectionScript s;
  s.after_hello.push_back(ServerAction::json(msg));
  return s;
}

ConnectionScript ConnectionScript::silent() { return {}; }

ConnectionScript ConnectionScript::refused() {
  ConnectionScript s;
  s.upgrade = Upgrade::refuse;
  return s;
}

ConnectionScript ConnectionScript::hanging() {
  ConnectionScript s;
  s.upgrade = Upgrade::hang;
  return s;
}

// ---- FakeConnection -------------------------------------------------------------------

Clock::time_point FakeConnection::accepted_at() const { return impl_->accepted_at; }

std::string FakeConnection::target() const {
  std::lock_guard lock(impl_->mu);
  return impl_->target;
}

std::map<std::string, std::string> FakeConnection::request_headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->headers;
}

void FakeConnection::act(ServerAction a) {
  impl_->poster->post([weak = impl_->link, a = std::move(a)]() mutable {
    if (auto link = weak.lock()) enqueue(link, std::move(a));
  });
}

std::vector<ReceivedMessage> FakeConnection::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<ReceivedMessage> FakeConnection::messages_from(std::size_t first) const {
  std::lock_guard lock(impl_->mu);
  if (first >= impl_->messages.size()) return {};
  return {impl_->messages.begin() + static_cast<std::ptrdiff_t>(first), impl_->messages.end()};
}

std::size_t FakeConnection::message_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages.size();
}

std::optional<ReceivedMessage> FakeConnection::wait_for_message(
    const std::function<bool(const ReceivedMessage&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<ReceivedMessage> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& m : impl_->messages) {
      if (match(m)) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ReceivedMessage> FakeConnection::wait_for_type(const std::string& type,
                                                             std::chrono::milliseconds timeout) const {
  return wait_for_message([&](const ReceivedMessage& m) { return m.type() == type; }, timeout);
}

std::vector<ReceivedPing> FakeConnection::pings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

std::size_t FakeConnection::repeated() const { return impl_->repeated ? impl_->repeated->load() : 0; }

bool FakeConnection::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->messages.size() >= n; });
}

bool FakeConnection::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool FakeConnection::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

bool FakeConnection::received_close_frame() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_frame;
}

std::uint16_t FakeConnection::received_close_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_code;
}

// ---- FakeTunnelServer -----------------------------------------------------------------

struct FakeTunnelServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  std::optional<asio::ssl::context> tls_ctx;  // outlives every stream of the io_context
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ConnectionScript> scripts;
  ConnectionScript default_script = ConnectionScript::hello_ok();
  std::vector<std::shared_ptr<FakeConnection>> connections;

  std::vector<std::shared_ptr<Link>> links;  // server thread only; kept open until the end
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto link = std::make_shared<Link>(asio::make_strand(Executor(ioc.get_executor())),
                                         tls_ctx ? &*tls_ctx : nullptr);
      auto [ec] = co_await acceptor.async_accept(link->ws.next_layer().socket(), tuple_awaitable);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      links.push_back(link);
      auto conn = std::make_shared<FakeConnection::Impl>();
      conn->poster = poster;
      conn->link = link;
      conn->repeated = link->repeated;
      ConnectionScript script;
      {
        std::lock_guard lock(mu);
        if (!scripts.empty()) {
          script = std::move(scripts.front());
          scripts.pop_front();
        } else {
          script = default_script;
        }
        connections.push_back(std::make_shared<FakeConnection>(conn));
        cv.notify_all();
      }
      asio::co_spawn(link->ws.get_executor(), serve(link, conn, std::move(script), options),
                     asio::detached);
    }
  }
};

FakeTunnelServer::FakeTunnelServer() : FakeTunnelServer(Options{}) {}

FakeTunnelServer::FakeTunnelServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& im = *impl_;
  if (im.options.tls) {
    const TestCa& ca = im.options.trusted_ca ? trusted_test_ca() : TestCa();
    const TestCertificate cert = im.options.cert_common_name_only.empty()
                                     ? ca.issue(im.options.cert_dns_names, im.options.cert_ip_addresses)
                                     : ca.issue_named_in_cn_only(im.options.cert_common_name_only);
    im.tls_ctx.emplace(asio::ssl::context::tls_server);
    im.tls_ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
    im.tls_ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  im.poster->ex = im.ioc.get_executor();
  asio::co_spawn(im.ioc, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] {
    try {
      im.ioc.run();
    } catch (...) {
    }
  });
}

FakeTunnelServer::~FakeTunnelServer() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.poster->mu);
    im.poster->alive = false;
  }
  std::promise<void> closed;
  asio::post(im.ioc, [&im, &closed] {
    error_code ec;
    im.acceptor.close(ec);
    for (auto& link : im.links) link->ws.next_layer().close();
    closed.set_value();
  });
  (void)closed.get_future().wait_for(std::chrono::seconds(10));
  im.ioc.stop();
  if (im.thread.joinable()) im.thread.join();
  im.links.clear();
}

std::uint16_t FakeTunnelServer::port() const { return impl_->port; }

std::string FakeTunnelServer::server_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeTunnelServer::script_next(ConnectionScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

void FakeTunnelServer::set_default_script(ConnectionScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->default_script = std::move(script);
}

std::size_t FakeTunnelServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::shared_ptr<FakeConnection> FakeTunnelServer::wait_for_connection(std::size_t index,
                                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections.size() > index; })) return nullptr;
  return impl_->connections[index];
}

std::uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace hand::test
