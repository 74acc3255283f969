#include "transfer/chunk_reader.h"

#include <algorithm>
#include <cstring>

#include "transfer/inbound_flow.h"

namespace hand {

ChunkReader::ChunkReader(ChunkReceiver rx, std::shared_ptr<InboundFlow> flow, OutboundSender out, std::uint32_t id)
    : rx_(std::move(rx)), flow_(std::move(flow)), out_(std::move(out)), id_(id) {}

std::optional<OpError> ChunkReader::stop_error() const {
  switch (flow_->stop_reason.load()) {
    case STOP_NONE:
      return std::nullopt;
    case STOP_PAUSED:
      return OpError{TRANSFER_PAUSED_TEXT, "io"};
    default:
      return OpError{TRANSFER_TOO_FAST_TEXT, "io"};
  }
}

OpError ChunkReader::fail(std::string text) {
  failure_ = text;
  return OpError{std::move(text), "io"};
}

// Lowers the backlog by a chunk just taken off the channel; below the resume mark a throttled
// transfer asks the server to go on. Under `signal_mu`, see transfer/inbound_flow.h.
void ChunkReader::took_data(std::size_t len) {
  bool must_send = false;
  {
    std::lock_guard lock(flow_->signal_mu);
    const std::uint64_t before = flow_->backlog.load();
    const std::uint64_t now = before >= len ? before - len : 0;
    flow_->backlog.store(now);
    if (now < INBOUND_RESUME_BYTES && flow_->throttled.exchange(false)) {
      must_send = queue_flow_signal_locked(*flow_, FlowSignal::resume);
    }
  }
  if (must_send) send_flow_signals_blocking(*flow_, out_, id_);
}

Outcome<std::size_t> ChunkReader::read(std::span<char> buffer) {
  for (;;) {
    // The stop reason goes before anything still queued: a paused agent hands out nothing more.
    if (auto e = stop_error()) return *e;
    if (failure_) return OpError{*failure_, "io"};
    if (buffer.empty()) return std::size_t{0};
    if (pos_ < chunk_.size()) {
      const std::size_t n = std::min(buffer.size(), chunk_.size() - pos_);
      std::memcpy(buffer.data(), chunk_.data() + pos_, n);
      pos_ += n;
      total_ += n;
      return n;
    }
    std::optional<ChunkMessage> msg = rx_.recv();
    if (!msg) return fail(TRANSFER_ABORTED_TEXT);
    switch (msg->kind) {
      case ChunkMessage::Kind::data:
        took_data(msg->data.size());
        chunk_ = std::move(msg->data);
        pos_ = 0;
        continue;  // an empty chunk is passed over
      case ChunkMessage::Kind::end:
        chunk_.clear();
        pos_ = 0;
        failure_ = TRANSFER_ABORTED_TEXT;  // nothing can follow the end
        return std::size_t{0};
      case ChunkMessage::Kind::stop:
        if (auto e = stop_error()) return *e;
        return fail(TRANSFER_ABORTED_TEXT);
      case ChunkMessage::Kind::abort:
      default:
        return fail(TRANSFER_ABORTED_TEXT);
    }
  }
}

ChunkReader open_inbound_transfer(CoreState& core, const OutboundSender& out, std::uint32_t id) {
  auto [tx, rx] = make_chunk_channel();
  auto entry = std::make_shared<InboundTransfer>();
  entry->chunk_tx = std::move(tx);
  std::shared_ptr<InboundFlow> flow = entry->flow;
  std::shared_ptr<InboundTransfer> replaced;
  {
    std::lock_guard lock(core.inbound_transfers_mu);
    auto& slot = core.inbound_transfers[id];
    replaced = std::move(slot);
    slot = entry;
  }
  replaced.reset();
  if (core.paused.load()) flow->stop_reason.store(STOP_PAUSED);
  if (out.closed()) {
    std::shared_ptr<InboundTransfer> ours;
    {
      std::lock_guard lock(core.inbound_transfers_mu);
      auto it = core.inbound_transfers.find(id);
      if (it != core.inbound_transfers.end() && it->second == entry) {
        ours = std::move(it->second);
        core.inbound_transfers.erase(it);
      }
    }
    // When the session's end took the entry first, it queued the Abort itself.
    if (ours) ours->chunk_tx.send(ChunkMessage{ChunkMessage::Kind::abort, {}});
  }
  entry.reset();  // the map holds the only sending end: removing the entry closes the channel
  return ChunkReader(std::move(rx), std::move(flow), out, id);
}

void remove_inbound_transfer(CoreState& core, const ChunkReader& reader) {
  remove_inbound_transfer(core, reader.id(), reader.flow());
}

void remove_inbound_transfer(CoreState& core, std::uint32_t id, const std::shared_ptr<InboundFlow>& flow) {
  std::shared_ptr<InboundTransfer> taken;
  std::lock_guard lock(core.inbound_transfers_mu);
  auto it = core.inbound_transfers.find(id);
  if (it != core.inbound_transfers.end() && it->second && it->second->flow == flow) {
    taken = std::move(it->second);
    core.inbound_transfers.erase(it);
  }
}

}  // namespace hand
