#include "transfer/inbound_flow.h"

namespace hand {

namespace {

// The next signal to send; none (and the sender's turn ends) when the queue is empty.
std::optional<FlowSignal> next_signal(InboundFlow& flow) {
  std::lock_guard lock(flow.signal_mu);
  if (flow.signals.empty()) {
    flow.signalling = false;
    return std::nullopt;
  }
  const FlowSignal s = flow.signals.front();
  flow.signals.pop_front();
  return s;
}

// Ends the sender's turn when its loop is left early (a destroyed task, an exception), so that
// the next decision sends what is left instead of waiting for a sender that is gone.
struct SenderTurn {
  InboundFlow& flow;
  bool finished = false;
  ~SenderTurn() {
    if (finished) return;
    std::lock_guard lock(flow.signal_mu);
    flow.signalling = false;
  }
};

}  // namespace

Json flow_signal_message(FlowSignal signal, std::uint32_t id) {
  return Json::object({{"id", id}, {"t", signal == FlowSignal::pause ? "pause" : "resume"}});
}

bool queue_flow_signal_locked(InboundFlow& flow, FlowSignal signal) {
  flow.signals.push_back(signal);
  if (flow.signalling) return false;
  flow.signalling = true;
  return true;
}

asio::awaitable<void> send_flow_signals(InboundFlow& flow, const OutboundSender& out, std::uint32_t id) {
  SenderTurn turn{flow};
  // A failed send (the session ended) is ignored; what follows fails the same way.
  while (auto s = next_signal(flow)) {
    OutboundMessage msg = text_message(flow_signal_message(*s, id));
    co_await out.send(std::move(msg));
  }
  turn.finished = true;
}

void send_flow_signals_blocking(InboundFlow& flow, const OutboundSender& out, std::uint32_t id) {
  SenderTurn turn{flow};
  while (auto s = next_signal(flow)) out.blocking_send(text_message(flow_signal_message(*s, id)));
  turn.finished = true;
}

}  // namespace hand
