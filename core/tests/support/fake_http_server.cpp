#include "support/fake_http_server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "support/strings.h"
#include "transfer/gzip_stream.h"

namespace hand::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string gzipped(const std::string& bytes) {
  std::string out;
  GzipWriter gz([&](std::string_view part) -> std::optional<std::string> {
    out += part;
    return std::nullopt;
  });
  if (gz.write(bytes) || gz.finish()) throw std::runtime_error("fake HTTP server: gzip failed");
  return out;
}

}  // namespace

struct FakeHttpServer::Impl {
  // Declared first so that it goes last: suspended connections die with it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, std::vector<FakeReply>> scripts;
  std::map<std::string, std::size_t> used;
  std::vector<RecordedRequest> log;

  // Touched on the server thread only.
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  FakeReply next_reply(const std::string& target) {
    auto it = scripts.find(target);
    if (it == scripts.end() || it->second.empty()) {
      FakeReply r;
      r.status = 404;
      return r;
    }
    std::size_t& n = used[target];
    const FakeReply r = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return r;
  }

  asio::awaitable<void> wait_forever(std::shared_ptr<asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await answer(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await answer(stream);
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    FakeReply reply;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(mu);
      const std::string target(req.target());
      log.push_back(RecordedRequest{std::string(req.method_string()), target,
                                    std::string(req[http::field::content_type]), req.body(),
                                    std::chrono::steady_clock::now(), {}});
      for (const auto& field : req) log.back().headers[ascii_lower(field.name_string())] = std::string(field.value());
      reply = next_reply(target);
    }
    arrived.notify_all();
    // Registered in the same step as the recording, so a release that follows a seen
    // request always finds it.
    if (reply.held) {
      hold = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
      held.push_back(hold);
      co_await wait_forever(hold);
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(ioc, reply.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    if (reply.raw) {
      co_await asio::async_write(stream, asio::buffer(*reply.raw),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      http::response<http::string_body> res;
      res.version(11);
      res.result(reply.status);
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = reply.gzip ? gzipped(reply.body) : reply.body;
      if (reply.gzip) res.set(http::field::content_encoding, "gzip");
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (reply.keep_open) {
      co_await wait_forever(std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max()));
    }
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(nullptr) {}

FakeHttpServer::FakeHttpServer(std::shared_ptr<asio::ssl::context> tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeHttpServer::script(const std::string& target, std::vector<FakeReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[target] = std::move(replies);
  impl_->used[target] = 0;
}

void FakeHttpServer::release_held() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    for (auto& t : impl->held) t->cancel();
    impl->held.clear();
  });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& target) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

bool FakeHttpServer::wait_for_requests(const std::string& target, std::size_t n,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->log) count += r.target == target ? 1 : 0;
    return count >= n;
  });
}

}  // namespace hand::test
