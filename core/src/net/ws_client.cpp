// The only translation unit of the agent with Beast's WebSocket stream in it. The stream is
// compiled once, over a next layer that is either a TCP socket or TLS over one (two
// instantiations would double the build time of this file).
#include "net/ws_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "net/address.h"
#include "util/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/maybe_tls_stream.h"
#include "net/tls.h"

namespace hand {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<Executor>;
using Clock = std::chrono::steady_clock;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// How long a peer that broke the protocol has to answer the agent's close frame.
constexpr auto FAILED_CLOSE_WAIT = std::chrono::seconds(1);

// The kernel's TCP_INFO as far as the bytes the peer acknowledged: the C library's copy of the
// record stops before them (the kernel only ever appends fields).
struct TcpInfoAcked {
  tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpInfoAcked, bytes_acked) == 120);

// What the server's answer to the upgrade chose that the agent never offered: the request
// names no extension and no subprotocol, so an answer naming one means frames the agent
// cannot read (compressed ones, say). RFC 6455 4.1: the client fails the connection.
std::optional<std::string> unoffered_in_upgrade(const websocket::response_type& answer) {
  for (const auto& field : answer) {
    const char* what = field.name() == beast::http::field::sec_websocket_extensions ? "an extension"
                       : field.name() == beast::http::field::sec_websocket_protocol ? "a subprotocol"
                                                                                     : nullptr;
    if (what == nullptr) continue;
    // The server's own bytes: kept short and made valid text before anyone shows them.
    const std::string value = first_chars(lossy_utf8(field.value()), 80);
    return std::string("the server's upgrade answer chose ") + what + " the agent did not offer (" +
           std::string(field.name_string()) + ": " + value + ")";
  }
  return std::nullopt;
}

// Whether a text message ends inside a character. The library checks every byte of a text
// message as it arrives, but whether the last character is complete only when the final
// frame carries payload: after an empty final fragment, only the end is left to look at.
bool ends_inside_a_character(asio::const_buffer message) {
  const std::string_view text(static_cast<const char*>(message.data()), message.size());
  std::size_t start = text.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  return !is_valid_utf8(text.substr(start));
}



class WsClient final : public WsConnection, public std::enable_shared_from_this<WsClient> {
  // No compression: frames go out as they are, and inflating is never offered to the peer.
  using Ws = websocket::stream<MaybeTlsStream, false>;

 public:
  WsClient(Strand strand, NetTarget target, std::shared_ptr<ssl::context> tls_ctx)
      : strand_(std::move(strand)),
        target_(std::move(target)),
        tls_ctx_(std::move(tls_ctx)),
        ws_(strand_, tls_ctx_.get()),
        write_timer_(strand_) {}

  Executor executor() const override { return strand_; }

  asio::awaitable<std::optional<std::string>> connect() override {
    tcp::resolver resolver(strand_);
    auto [rec, endpoints] = co_await resolver.async_resolve(target_.host, target_.port, tuple_awaitable);
    if (aborted_) co_return abort_reason_;
    if (rec) co_return rec.message();

    auto [cec, ep] = co_await asio::async_connect(ws_.next_layer().socket(), endpoints, tuple_awaitable);
    (void)ep;
    if (aborted_) co_return abort_reason_;
    if (cec) co_return cec.message();

    if (auto* tls = ws_.next_layer().tls()) {
      // Server name indication is for names only, never for address literals.
      if (!target_.host_is_ip) SSL_set_tlsext_host_name(tls->native_handle(), target_.host.c_str());
      tls->set_verify_mode(ssl::verify_peer);
      if (!require_peer_name(tls->native_handle(), target_.host, target_.host_is_ip)) {
        co_return "TLS setup failed for " + target_.host;
      }
      auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
      if (aborted_) co_return abort_reason_;
      if (hec) {
        std::string text = hec.message();
        const long verify = SSL_get_verify_result(tls->native_handle());
        if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        co_return text;
      }
    }

    configure();
    websocket::response_type answer;
    auto [wec] = co_await ws_.async_handshake(answer, target_.host_header, target_.path, tuple_awaitable);
    if (aborted_) co_return abort_reason_;
    if (wec) co_return wec.message();
    if (auto unoffered = unoffered_in_upgrade(answer)) {
      abort_with(*unoffered);
      co_return unoffered;
    }
    co_return std::nullopt;
  }

  void set_control_handler(std::function<void(WsEvent)> handler) override { control_handler_ = std::move(handler); }

  asio::awaitable<WsEvent> read() override {
    rd_buf_.clear();
    auto [ec, n] = co_await ws_.async_read(rd_buf_, tuple_awaitable);
    if (!ec && ws_.got_text() && ends_inside_a_character(rd_buf_.cdata())) {
      co_return co_await fail_connection(websocket::close_code::bad_payload, websocket::error::bad_frame_payload);
    }
    if (!ec) {
      WsEvent ev{ws_.got_text() ? WsEvent::Kind::text : WsEvent::Kind::binary,
                 beast::buffers_to_string(rd_buf_.data())};
      rd_buf_.consume(n);
      // Keep no large buffer around after a big message.
      if (rd_buf_.capacity() > 1024 * 1024) rd_buf_.shrink_to_fit();
      co_return ev;
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason().reason;
      co_return WsEvent{WsEvent::Kind::close, std::string(reason.data(), reason.size())};
    }
    if (aborted_) co_return WsEvent{WsEvent::Kind::failed, abort_reason_};
    // The kernel reports a reset once: when a write met it first, the read sees only the end.
    if (!reset_.empty()) co_return WsEvent{WsEvent::Kind::failed, reset_};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      // The write that met the reset may not have resumed yet: the connection's state tells.
      if (closed_by_reset()) {
        co_return WsEvent{WsEvent::Kind::failed, asio::error::make_error_code(asio::error::connection_reset).message()};
      }
      co_return WsEvent{WsEvent::Kind::ended, {}};
    }
    co_return WsEvent{WsEvent::Kind::failed, ec.message()};
  }

  asio::awaitable<std::optional<std::string>> write(bool binary, std::string_view data,
                                                    std::chrono::steady_clock::duration deadline) override {
    if (aborted_) co_return abort_reason_;
    ws_.binary(binary);
    arm_deadline(deadline, "write timed out: the server stopped reading");
    writing_ = true;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    (void)n;
    writing_ = false;
    disarm_deadline();
    if (aborted_) co_return abort_reason_;
    if (ec == asio::error::connection_reset && reset_.empty()) reset_ = ec.message();
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  asio::awaitable<void> close(std::chrono::steady_clock::duration deadline) override {
    if (aborted_) co_return;
    arm_deadline(deadline, "close timed out");
    auto [ec] = co_await ws_.async_close(websocket::close_reason(websocket::close_code::none), tuple_awaitable);
    (void)ec;
    disarm_deadline();
  }

  Clock::time_point peer_progress_at() const override {
    return Clock::time_point(Clock::duration(peer_progress_ns_.load(std::memory_order_relaxed)));
  }

  void ping_while_writing() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->start_ping(); });
  }

  void abort() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->abort_with("connection closed by the agent"); });
  }

 private:
  void configure() {
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
    ws_.read_message_max(WS_READ_MESSAGE_MAX);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::connection, "Upgrade"); }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!control_handler_ || kind == websocket::frame_type::close) return;
      control_handler_(WsEvent{kind == websocket::frame_type::ping ? WsEvent::Kind::ping : WsEvent::Kind::pong,
                               std::string(payload.data(), payload.size())});
    });
  }

  // Fails the connection as the library fails it for a fault it finds in a frame: a close
  // frame with `code` (sent between two fragments of a write in progress), then the end of
  // the connection. The peer gets a moment to answer with its own close frame, no more. The
  // read reports `why`.
  asio::awaitable<WsEvent> fail_connection(websocket::close_code code, websocket::error why) {
    failing_ = true;
    auto answered = std::make_shared<asio::steady_timer>(strand_, FAILED_CLOSE_WAIT);
    ws_.async_close(websocket::close_reason(code), [answered](error_code) {
      // Also when the wait has not begun yet: it then ends at once.
      answered->expires_at(Clock::time_point::min());
    });
    auto [ec] = co_await answered->async_wait(tuple_awaitable);
    (void)ec;
    ws_.next_layer().close();
    if (aborted_) co_return WsEvent{WsEvent::Kind::failed, abort_reason_};
    co_return WsEvent{WsEvent::Kind::failed, websocket::make_error_code(why).message()};
  }

  // The library sends it between two fragments of the write in progress, or after it.
  void start_ping() {
    if (aborted_ || failing_ || !writing_ || ping_pending_) return;
    ping_pending_ = true;
    ws_.async_ping({}, [weak = weak_from_this()](error_code) {
      if (auto self = weak.lock()) self->ping_pending_ = false;
    });
  }

  // Where the writing stands: bytes handed to the connection, and bytes the peer has
  // acknowledged. Either changing is progress: a big send buffer may take no new byte for a
  // long time while the peer goes on reading what it holds.
  struct Progress {
    std::uint64_t written = 0;
    std::uint64_t acknowledged = 0;
    bool operator==(const Progress&) const = default;
  };
  Progress progress() {
    Progress p;
    p.written = ws_.next_layer().bytes_written();
    TcpInfoAcked info{};
    socklen_t len = sizeof info;
    if (::getsockopt(ws_.next_layer().socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= sizeof info) {
      p.acknowledged = info.bytes_acked;
    }
    return p;
  }

  // A peer's orderly end leaves the connection waiting for our own close; a reset closes it.
  bool closed_by_reset() {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(ws_.next_layer().socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }

  // A pending write or close that makes no progress for a whole deadline takes the
  // connection down with it; a large message on a slow link that is read goes on. One
  // watchdog looks a few times per deadline while anything is pending, instead of a timer
  // set and cancelled for every message.
  void arm_deadline(Clock::duration deadline, const char* reason) {
    op_pending_ = true;
    deadline_ = deadline;
    deadline_reason_ = reason;
    // Nothing could leave while nothing was pending: the wait for progress starts now.
    last_change_ = Clock::now();
    if (watching_) return;
    watching_ = true;
    mark_ = progress();
    watch();
  }
  void watch() {
    write_timer_.expires_after(std::max<Clock::duration>(deadline_ / 8, std::chrono::milliseconds(1)));
    write_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock()) self->on_watch(ec);
    });
  }
  void on_watch(error_code ec) {
    if (ec || aborted_ || !op_pending_) {
      watching_ = false;
      return;
    }
    const auto now = Clock::now();
    const Progress p = progress();
    if (p.acknowledged != mark_.acknowledged) {
      peer_progress_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (!(p == mark_)) {
      mark_ = p;
      last_change_ = now;
    } else if (now - last_change_ >= deadline_) {
      watching_ = false;
      abort_with(deadline_reason_);
      return;
    }
    watch();
  }
  void disarm_deadline() { op_pending_ = false; }

  void abort_with(const std::string& reason) {
    if (!aborted_) {
      aborted_ = true;
      abort_reason_ = reason;
    }
    ws_.next_layer().close();
    write_timer_.cancel();
  }

  Strand strand_;
  NetTarget target_;
  std::shared_ptr<ssl::context> tls_ctx_;  // outlives the stream that uses it
  Ws ws_;
  beast::flat_buffer rd_buf_;
  asio::steady_timer write_timer_;
  bool op_pending_ = false;  // a write or close is in progress
  bool watching_ = false;    // the watchdog's timer is set
  Clock::duration deadline_{};
  const char* deadline_reason_ = "";
  Progress mark_;
  Clock::time_point last_change_;
  std::atomic<Clock::rep> peer_progress_ns_{Clock::time_point::min().time_since_epoch().count()};
  bool writing_ = false;       // a message write is in progress
  bool ping_pending_ = false;  // a ping of ping_while_writing is on its way
  bool failing_ = false;        // a close frame for a fault of the peer is on its way
  bool aborted_ = false;
  std::string abort_reason_;
  std::string reset_;  // the reset a write met, for the read that follows
  std::function<void(WsEvent)> control_handler_;
};

}  // namespace

WsConnectionOrError make_ws_connection(Executor ex, std::string_view url) {
  auto parsed = parse_net_target(url, "wss", "ws");
  if (auto* refused = std::get_if<std::string>(&parsed)) return {nullptr, std::move(*refused)};
  NetTarget t = std::move(std::get<NetTarget>(parsed));

  auto ctx = t.tls ? client_tls_context() : nullptr;
  return {std::make_shared<WsClient>(asio::make_strand(ex), std::move(t), std::move(ctx)), {}};
}

}  // namespace hand
