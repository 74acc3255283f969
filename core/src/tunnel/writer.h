#pragma once
// The writer task of a tunnel session: the only user of the connection's writing half.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/ws_client.h"
#include "net/outbound.h"

namespace hand {

// Longest time a message may go without a byte of it leaving; a peer that stops reading
// ends the session, a slow one that reads does not.
inline constexpr std::chrono::seconds WRITE_DEADLINE_S{30};

struct WriterState {
  explicit WriterState(OutboundReceiver r) : rx(std::move(r)) {}
  OutboundReceiver rx;
  std::atomic<bool> stopped{false};
};

// Writes every queued message in order, one at a time; after a failed write (or once every
// sender is gone) closes the queue and writes a close frame. A stopped writer writes nothing
// more, no close frame either.
asio::awaitable<void> write_outbound_messages(std::shared_ptr<WriterState> state, std::shared_ptr<WsConnection> ws);

// Handle of a running writer task.
class OutboundWriter {
 public:
  // Starts the task on the connection's strand.
  static OutboundWriter start(OutboundReceiver rx, std::shared_ptr<WsConnection> ws);
  OutboundWriter() = default;
  // Stops the task wherever it waits: the queue closes at once (queued messages are never
  // written, every later send fails) and the connection is aborted.
  void stop();

 private:
  std::shared_ptr<WriterState> state_;
  std::shared_ptr<WsConnection> ws_;
};

}  // namespace hand
