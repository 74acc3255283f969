#pragma once
// A WebSocket client over TCP (ws://, loopback hosts only) or TLS (wss://, chain and host name
// always verified). Every operation of one connection runs on the connection's own strand:
// at most one read and one write may be pending at a time, each started from a coroutine
// running on executor(). abort() may be called from anywhere.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace hand {

// Largest message accepted from the peer. Above the tunnel's own 32 MiB rule for one inbound
// transfer, so that rule decides and not the library.
inline constexpr std::size_t WS_READ_MESSAGE_MAX = 64u * 1024 * 1024;
// Bytes masked and handed to the socket at once: a 256 KiB frame leaves in one piece. A
// larger message leaves as fragments of this size, so that a control frame can go out
// between two of them.
inline constexpr std::size_t WS_WRITE_BUFFER_BYTES = 256u * 1024 + 64;

struct WsEvent {
  enum class Kind {
    text,
    binary,
    close,   // the peer's close frame (data: its reason text)
    ping,    // answered by the client itself
    pong,
    ended,   // the connection ended without an error (no more messages)
    failed,  // the read failed (data: the error text)
  };
  Kind kind = Kind::ended;
  std::string data;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The strand of this connection.
  virtual Executor executor() const = 0;

  // Resolves, connects, runs TLS for wss and upgrades with the standard request headers only.
  // Returns the error text, or none once the WebSocket is open.
  virtual asio::awaitable<std::optional<std::string>> connect() = 0;

  // Reading half. The next data message, close frame, end or failure. Ping and pong frames
  // met while reading are passed to the control handler the moment they arrive.
  virtual asio::awaitable<WsEvent> read() = 0;
  // Set before the first read; called on the strand with a ping or pong event.
  virtual void set_control_handler(std::function<void(WsEvent)> handler) = 0;

  // Writing half. Writes one whole text or binary message; a write that makes no progress
  // (no byte taken by the connection) for `deadline` aborts it. Returns the error text, or none.
  virtual asio::awaitable<std::optional<std::string>> write(bool binary, std::string_view data,
                                                            std::chrono::steady_clock::duration deadline) = 0;
  // When the peer was last seen acknowledging bytes of a write in progress (looked at a few
  // times per deadline while writing); time_point::min() when never.
  virtual std::chrono::steady_clock::time_point peer_progress_at() const = 0;
  // While a write is in progress: sends a ping control frame between two of its fragments (or
  // right after it), so that the peer's pong shows the link alive while a long write holds
  // everything queued behind it. Does nothing without a write in progress, or while a ping
  // is still on its way. May be called from anywhere.
  virtual void ping_while_writing() = 0;
  // Writes a close frame without a status code (and lets the library finish the closing
  // handshake) within `deadline`. The outcome is not reported.
  virtual asio::awaitable<void> close(std::chrono::steady_clock::duration deadline) = 0;

  // Closes the TCP connection at once, without a close frame; pending operations fail.
  virtual void abort() = 0;
};

struct WsConnectionOrError {
  std::shared_ptr<WsConnection> connection;
  std::string error;  // set when the address cannot be used
};

// A connection (not yet connected) to a ws:// or wss:// address, on a new strand of `ex`.
// A ws:// address is refused unless its host is a loopback host.
WsConnectionOrError make_ws_connection(Executor ex, std::string_view url);

}  // namespace hand
