#pragma once
// A TCP socket, or TLS over one, behind one stream type, so that a WebSocket stream over
// either is compiled once. Its read and write are plain functions over any completion
// handler, so the socket and TLS operations are compiled once as well. Only the files that
// hold a WebSocket stream include this (it brings Asio's TLS and Beast's stream traits).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>

#include "runtime/runtime.h"

namespace hand {

// Writes through TLS go out as one record when they are made of small pieces (a frame
// header and its payload), instead of one record per piece.
inline constexpr std::size_t TLS_COALESCE_LIMIT = 64 * 1024;

using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// An erased handler that still says whether it continues the operation before it (as the
// library's composed reads and writes do). Without that, every socket operation that completes
// at once would wake another thread of the runtime to run its handler, instead of leaving it
// to the thread at hand.
class ContinuingHandler {
 public:
  using allocator_type = IoHandler::allocator_type;
  using cancellation_slot_type = IoHandler::cancellation_slot_type;

  ContinuingHandler(IoHandler h, bool continuation) : h_(std::move(h)), continuation_(continuation) {}
  void operator()(boost::system::error_code ec, std::size_t n) { std::move(h_)(ec, n); }
  allocator_type get_allocator() const noexcept { return h_.get_allocator(); }
  cancellation_slot_type get_cancellation_slot() const noexcept { return h_.get_cancellation_slot(); }
  const IoHandler& inner() const noexcept { return h_; }
  friend bool asio_handler_is_continuation(ContinuingHandler* h) { return h->continuation_; }

 private:
  IoHandler h_;
  bool continuation_;
};

template <class Handler>
bool continues(Handler& h) {
  return boost_asio_handler_cont_helpers::is_continuation(h);
}

class MaybeTlsStream {
  using Strand = asio::strand<Executor>;
  using tcp = asio::ip::tcp;
  using error_code = boost::system::error_code;

 public:
  using executor_type = Executor;

  MaybeTlsStream(Strand strand, asio::ssl::context* tls_ctx) : strand_(strand), socket_(strand) {
    if (tls_ctx != nullptr) tls_.emplace(tcp::socket(strand), *tls_ctx);
  }

  executor_type get_executor() { return strand_; }
  // Bytes the connection has taken so far: the measure of a write's progress.
  std::uint64_t bytes_written() const { return written_; }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : socket_; }
  asio::ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }
  void close() {
    error_code ec;
    socket().close(ec);
  }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          std::vector<asio::mutable_buffer> bufs;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && bufs.size() < 64; ++it) {
            bufs.push_back(*it);
          }
          const bool cont = continues(h);
          read_some(std::move(bufs), ContinuingHandler(IoHandler(std::move(h)), cont));
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          std::vector<asio::const_buffer> bufs;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && bufs.size() < 64; ++it) {
            bufs.push_back(*it);
          }
          // Counted on completion, with the handler's own executor and cancellation kept.
          const bool cont = continues(h);
          auto ex = asio::get_associated_executor(h, strand_);
          auto slot = asio::get_associated_cancellation_slot(h);
          auto counted = asio::bind_cancellation_slot(
              slot, asio::bind_executor(ex, [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
                written_ += n;
                std::move(h)(ec, n);
              }));
          write_some(std::move(bufs), ContinuingHandler(IoHandler(std::move(counted)), cont));
        },
        handler, buffers);
  }

 private:
  void read_some(std::vector<asio::mutable_buffer> bufs, ContinuingHandler h) {
    if (tls_) {
      tls_->async_read_some(std::move(bufs), std::move(h));
    } else {
      socket_.async_read_some(std::move(bufs), std::move(h));
    }
  }
  void write_some(std::vector<asio::const_buffer> bufs, ContinuingHandler h) {
    if (!tls_) {
      socket_.async_write_some(std::move(bufs), std::move(h));
      return;
    }
    // At most one write is pending at a time, so one coalescing buffer is enough.
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (bufs.size() > 1 && bufs.front().size() < TLS_COALESCE_LIMIT) {
      const std::size_t n = std::min(total, TLS_COALESCE_LIMIT);
      coalesced_.resize(n);
      std::size_t at = 0;
      for (const auto& b : bufs) {
        if (at == n) break;
        const std::size_t take = std::min(b.size(), n - at);
        std::memcpy(coalesced_.data() + at, b.data(), take);
        at += take;
      }
      tls_->async_write_some(asio::buffer(coalesced_), std::move(h));
      return;
    }
    tls_->async_write_some(std::move(bufs), std::move(h));
  }

  Strand strand_;
  tcp::socket socket_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::vector<char> coalesced_;
  std::uint64_t written_ = 0;
};

}  // namespace hand

template <class Candidate>
struct boost::asio::associated_executor<hand::ContinuingHandler, Candidate> {
  using type = associated_executor_t<hand::IoHandler, Candidate>;
  static type get(const hand::ContinuingHandler& h, const Candidate& c = Candidate()) noexcept {
    return associated_executor<hand::IoHandler, Candidate>::get(h.inner(), c);
  }
};

namespace hand {

// What the WebSocket stream needs of its next layer beyond reading and writing.
inline void beast_close_socket(MaybeTlsStream& s) { s.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, MaybeTlsStream& s, Handler&& handler) {
  s.close();
  asio::post(s.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace hand
