#include "tunnel/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/clock.h"

namespace hand {

asio::awaitable<void> write_outbound_messages(std::shared_ptr<WriterState> state, std::shared_ptr<WsConnection> ws) {
  try {
    for (;;) {
      auto msg = co_await state->rx.recv();
      if (!msg || state->stopped.load()) break;
      auto error = co_await ws->write(msg->kind == OutboundMessage::Kind::binary, msg->data, scaled(WRITE_DEADLINE_S));
      if (error) break;  // the message is lost; the session sees the broken connection
      recycle_frame(std::move(*msg));
    }
    state->rx.close();
    if (state->stopped.load()) co_return;
    co_await ws->close(scaled(WRITE_DEADLINE_S));
  } catch (...) {
    state->rx.close();
  }
}

OutboundWriter OutboundWriter::start(OutboundReceiver rx, std::shared_ptr<WsConnection> ws) {
  OutboundWriter w;
  w.state_ = std::make_shared<WriterState>(std::move(rx));
  w.ws_ = ws;
  asio::co_spawn(ws->executor(), write_outbound_messages(w.state_, ws), asio::detached);
  return w;
}

void OutboundWriter::stop() {
  if (!state_) return;
  state_->stopped.store(true);
  state_->rx.close();
  ws_->abort();
}

}  // namespace hand
