#include "tunnel/inbound.h"

#include <memory>
#include <string>

#include "transfer/chunks.h"
#include "transfer/inbound_flow.h"

namespace hand {

namespace {

// Takes the entry of `id` out of the map and queues `kind` for its reader; the entry (the only
// sending end) goes with it, so the reader sees the channel closed after that message.
void finish_inbound(CoreState& core, std::uint32_t id, ChunkMessage::Kind kind) {
  std::lock_guard lock(core.inbound_transfers_mu);
  auto it = core.inbound_transfers.find(id);
  if (it == core.inbound_transfers.end()) return;
  std::shared_ptr<InboundTransfer> entry = std::move(it->second);
  core.inbound_transfers.erase(it);
  if (entry) entry->chunk_tx.send(ChunkMessage{kind, {}});
}

}  // namespace

asio::awaitable<void> handle_transfer_data(TunnelSession& session, std::uint32_t id, std::string_view payload) {
  CoreState& core = *session.core;
  std::string buffer(payload);
  const std::uint64_t len = buffer.size();
  std::shared_ptr<InboundFlow> pause_flow;  // set when this frame's "pause" is ours to send
  {
    std::lock_guard lock(core.inbound_transfers_mu);
    auto it = core.inbound_transfers.find(id);
    if (it == core.inbound_transfers.end() || !it->second || !it->second->flow) co_return;
    InboundTransfer& entry = *it->second;
    InboundFlow& flow = *entry.flow;
    std::unique_lock flow_lock(flow.signal_mu);
    std::uint64_t sum = 0;
    for (const auto& [other_id, other] : core.inbound_transfers) {
      if (other && other->flow) sum += other->flow->backlog.load();
    }
    const std::uint64_t backlog = flow.backlog.load();
    const std::uint64_t new_backlog = backlog + len;
    if (new_backlog <= INBOUND_TRANSFER_LIMIT_BYTES && sum + len <= INBOUND_TOTAL_LIMIT_BYTES) {
      flow.backlog.store(new_backlog);
      if (!entry.chunk_tx.send(ChunkMessage{ChunkMessage::Kind::data, std::move(buffer)})) {
        flow.backlog.store(backlog);  // the reader has gone
      }
      // Decided under the flow lock, which the reader takes to lower the backlog: it cannot take
      // this chunk and find the transfer unthrottled before the swap below, so a "pause" is never
      // left behind for a backlog that was already drained.
      if (new_backlog > INBOUND_PAUSE_BYTES && !flow.throttled.exchange(true)) {
        if (queue_flow_signal_locked(flow, FlowSignal::pause)) pause_flow = entry.flow;
      }
    } else {
      flow_lock.unlock();
      std::shared_ptr<InboundTransfer> stopped = std::move(it->second);
      core.inbound_transfers.erase(it);
      // Nothing goes to the server: the reader fails as too fast and the transfer reports it.
      stopped->flow->stop_reason.store(STOP_TOO_FAST);
      stopped->chunk_tx.send(ChunkMessage{ChunkMessage::Kind::stop, {}});
    }
  }
  if (pause_flow) co_await send_flow_signals(*pause_flow, session.sender, id);
}

void set_transfer_paused(CoreState& core, std::uint32_t id, bool paused) {
  std::lock_guard lock(core.transfer_controls_mu);
  auto it = core.transfer_controls.find(id);
  if (it == core.transfer_controls.end() || !it->second) return;
  it->second->paused.store(paused);
  it->second->waiters.wake_all();
}

void handle_transfer_pause(TunnelSession& session, std::uint32_t id) { set_transfer_paused(*session.core, id, true); }

void handle_transfer_resume(TunnelSession& session, std::uint32_t id) { set_transfer_paused(*session.core, id, false); }

void handle_transfer_abort(TunnelSession& session, std::uint32_t id) {
  CoreState& core = *session.core;
  {
    std::lock_guard lock(core.transfer_controls_mu);
    auto it = core.transfer_controls.find(id);
    if (it != core.transfer_controls.end() && it->second) {
      it->second->aborted.store(true);
      it->second->waiters.wake_all();
    }
  }
  finish_inbound(core, id, ChunkMessage::Kind::abort);
}

void handle_transfer_end(TunnelSession& session, std::uint32_t id) {
  finish_inbound(*session.core, id, ChunkMessage::Kind::end);
}

}  // namespace hand
