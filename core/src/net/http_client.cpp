#include "net/http_client.h"

#include "net/address.h"

#include <openssl/ssl.h>

#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/tls.h"
#include "runtime/wake_signal.h"

namespace hand {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TIMED_OUT = "request timed out";
// Interim (1xx) answers skipped before the real one; more is a broken server.
constexpr int MAX_INTERIM_ANSWERS = 8;


HttpOutcome failure(std::string text) { return HttpOutcome{std::nullopt, std::move(text)}; }

std::variant<NetTarget, std::string> parse_target(const std::string& url) {
  // Checked before anything touches the network: no lookup, no connection.
  return parse_net_target(url, "https", "http");
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return TIMED_OUT;
  return ec.message();
}

// Whether a list of codings in a header field names one other than those given ("identity"
// is no coding at all). Names are case-insensitive.
bool names_other_coding(std::string_view list, std::initializer_list<std::string_view> plain) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // A coding's parameters (";q=...") do not change which coding it is.
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    bool known = false;
    for (std::string_view p : plain) known = known || beast::iequals(item, p);
    if (!known) return true;
  }
  return false;
}

// An answer whose body is still in a content or transfer coding (gzip, say) other than the
// chunked framing the parser takes off: its bytes are not the JSON, so it cannot be read.
bool encoded(const http::response<http::string_body>& answer) {
  for (const auto& field : answer) {
    if (field.name() == http::field::content_encoding && names_other_coding(field.value(), {"identity"})) return true;
    if (field.name() == http::field::transfer_encoding && names_other_coding(field.value(), {"identity", "chunked"})) {
      return true;
    }
  }
  return false;
}

// Writes the request and reads the answer on a connected (and, for TLS, shaken hands) stream.
template <class Stream>
asio::awaitable<HttpOutcome> exchange(Stream& stream, const NetTarget& t, const std::string& body) {
  boost::system::error_code ec;
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  // Without it a server may use any encoding; the answer is read as it comes.
  req.set(http::field::accept_encoding, "identity");
  req.keep_alive(false);
  req.body() = body;
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(ec == beast::error::timeout ? TIMED_OUT : "sending the request failed: " + ec.message());

  beast::flat_buffer buffer;
  for (int interim = 0;; ++interim) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(HTTP_MAX_HEADER_BYTES);
    parser.body_limit(HTTP_MAX_BODY_BYTES);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::header_limit) co_return failure("the answer's header is too large");
    // An announced length over the cap is refused with the header; the status line is read.
    if (ec == http::error::body_limit) co_return HttpOutcome{HttpAnswer{parser.get().result_int(), std::nullopt}, {}};
    if (ec) co_return failure(ec == beast::error::timeout ? TIMED_OUT : "reading the answer failed: " + ec.message());

    const unsigned status = parser.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (interim >= MAX_INTERIM_ANSWERS) co_return failure("reading the answer failed: too many interim answers");
      continue;
    }

    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    HttpAnswer answer{status, std::nullopt};
    if (!ec && !encoded(parser.get())) answer.body = std::move(parser.get().body());
    co_return HttpOutcome{std::move(answer), {}};
  }
}

asio::awaitable<HttpOutcome> run_request(NetTarget t, std::string body, Clock::time_point deadline,
                                         std::shared_ptr<ssl::context> tls_ctx) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  // The lookup cannot be cut short; the caller's own wait bounds it instead.
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure("cannot resolve " + t.host + ": " + ec.message());
  if (Clock::now() >= deadline) co_return failure(TIMED_OUT);

  // One absolute deadline for every later step on the stream.
  if (!t.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure(ec == beast::error::timeout ? TIMED_OUT
                                                          : "cannot connect to " + t.host_header + ": " + ec.message());
    co_return co_await exchange(stream, t, body);
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, *tls_ctx);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(ec == beast::error::timeout ? TIMED_OUT
                                                        : "cannot connect to " + t.host_header + ": " + ec.message());
  if (!t.host_is_ip && SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()) != 1) {
    co_return failure("TLS setup failed for " + t.host);
  }
  stream.set_verify_mode(ssl::verify_peer);
  if (!require_peer_name(stream.native_handle(), t.host, t.host_is_ip)) co_return failure("TLS setup failed for " + t.host);
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure(ec == beast::error::timeout ? TIMED_OUT
                                                        : "TLS handshake with " + t.host + " failed: " + describe(ec));
  co_return co_await exchange(stream, t, body);
}

// What the request task and its waiter share; the waiter may give up and leave first.
struct Pending {
  explicit Pending(const Executor& ex) : done(ex, 1) {}
  std::mutex mu;
  HttpOutcome outcome;
  NotifyChannel done;
};

asio::awaitable<void> run_and_report(std::shared_ptr<Pending> pending, NetTarget t, std::string body,
                                     Clock::time_point deadline, std::shared_ptr<ssl::context> tls_ctx) {
  HttpOutcome outcome;
  try {
    outcome = co_await run_request(std::move(t), std::move(body), deadline, std::move(tls_ctx));
  } catch (const std::exception& e) {
    outcome = failure(std::string("request failed: ") + e.what());
  } catch (...) {
    outcome = failure("request failed");
  }
  {
    std::lock_guard lock(pending->mu);
    pending->outcome = std::move(outcome);
  }
  pending->done.try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<HttpOutcome> post_json(const std::string& url, const std::string& body, Clock::duration limit) {
  try {
    auto target = parse_target(url);
    if (auto* error = std::get_if<std::string>(&target)) co_return failure(std::move(*error));
    NetTarget& t = std::get<NetTarget>(target);

    std::shared_ptr<ssl::context> tls_ctx;
    if (t.tls) tls_ctx = client_tls_context();

    // The request runs as its own task on a strand (the stream's timer and operations must
    // not run concurrently). Waiting for it here, a little past its deadline, bounds even a
    // name lookup that hangs.
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    const auto deadline = Clock::now() + limit;
    asio::co_spawn(asio::make_strand(ex), run_and_report(pending, std::move(t), body, deadline, std::move(tls_ctx)),
                   asio::detached);
    if (!co_await receive_for(pending->done, limit + limit / 4)) co_return failure(TIMED_OUT);
    HttpOutcome outcome;
    {
      std::lock_guard lock(pending->mu);
      outcome = std::move(pending->outcome);
    }
    co_return outcome;
  } catch (const std::exception& e) {
    co_return failure(std::string("request failed: ") + e.what());
  } catch (...) {
    co_return failure("request failed");
  }
}

}  // namespace hand
