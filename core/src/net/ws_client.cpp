// The only translation unit of the agent with Beast's WebSocket stream in it. The stream is
// compiled once, over a next layer that is either a TCP socket or TLS over one (two
// instantiations would double the build time of this file).
#include "net/ws_client.h"

#include <sys/ioctl.h>

#include "net/address.h"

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

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);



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
      // A name that does not match says so in the error, instead of an unspecified failure.
      const bool literal = target_.host_is_ip;
      tls->set_verify_callback([check = ssl::host_name_verification(target_.host), literal](
                                   bool preverified, ssl::verify_context& ctx) mutable {
        const bool ok = check(preverified, ctx);
        if (preverified && !ok) {
          X509_STORE_CTX_set_error(ctx.native_handle(),
                                   literal ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        }
        return ok;
      });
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
    auto [wec] = co_await ws_.async_handshake(target_.host_header, target_.path, tuple_awaitable);
    if (aborted_) co_return abort_reason_;
    if (wec) co_return wec.message();
    co_return std::nullopt;
  }

  void set_control_handler(std::function<void(WsEvent)> handler) override { control_handler_ = std::move(handler); }

  asio::awaitable<WsEvent> read() override {
    rd_buf_.clear();
    auto [ec, n] = co_await ws_.async_read(rd_buf_, tuple_awaitable);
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
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return WsEvent{WsEvent::Kind::ended, {}};
    co_return WsEvent{WsEvent::Kind::failed, ec.message()};
  }

  asio::awaitable<std::optional<std::string>> write(bool binary, std::string_view data,
                                                    std::chrono::steady_clock::duration deadline) override {
    if (aborted_) co_return abort_reason_;
    ws_.binary(binary);
    arm_deadline(deadline, "write timed out: the server stopped reading");
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), tuple_awaitable);
    (void)n;
    disarm_deadline();
    if (aborted_) co_return abort_reason_;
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

  void abort() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->abort_with("connection closed by the agent"); });
  }

 private:
  void configure() {
    ws_.auto_fragment(false);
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

  // Where a write stands: bytes handed to the connection, and bytes the system still holds
  // unacknowledged by the peer. Either changing is progress: a big send buffer may take no
  // new byte for a long time while the peer goes on reading what it holds.
  struct Progress {
    std::uint64_t written = 0;
    int unacknowledged = -1;
    bool operator==(const Progress&) const = default;
  };
  Progress progress() {
    Progress p;
    p.written = ws_.next_layer().bytes_written();
    int queued = 0;
    if (::ioctl(ws_.next_layer().socket().native_handle(), TIOCOUTQ, &queued) == 0) p.unacknowledged = queued;
    return p;
  }

  // A pending write or close that makes no progress for a whole deadline takes the
  // connection down with it. A large message on a slow link that is read goes on.
  void arm_deadline(std::chrono::steady_clock::duration deadline, const char* reason) {
    const std::uint64_t seq = ++op_seq_;
    op_pending_ = true;
    watch_progress(seq, deadline, reason, progress());
  }
  void watch_progress(std::uint64_t seq, std::chrono::steady_clock::duration deadline, const char* reason,
                      Progress mark) {
    write_timer_.expires_after(deadline);
    write_timer_.async_wait([weak = weak_from_this(), seq, deadline, reason, mark](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->op_pending_ || self->op_seq_ != seq) return;
      const Progress now = self->progress();
      if (!(now == mark)) {
        self->watch_progress(seq, deadline, reason, now);
        return;
      }
      self->abort_with(reason);
    });
  }
  void disarm_deadline() {
    op_pending_ = false;
    write_timer_.cancel();
  }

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
  std::uint64_t op_seq_ = 0;
  bool op_pending_ = false;
  bool aborted_ = false;
  std::string abort_reason_;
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
