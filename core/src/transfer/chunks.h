#pragma once
// The records the tunnel shares with running transfers: the pause/abort control of an
// outbound transfer and the chunk channel with its back-pressure counters of an inbound one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/wake_signal.h"

namespace hand {

// Pause and abort of an outbound transfer ("pull", "pull_tar").
struct TransferControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> aborted{false};  // set once, never cleared
  WakeSignal waiters;                // woken on every change of the flags
};

// One message on an inbound transfer's chunk channel.
struct ChunkMessage {
  enum class Kind { data, end, abort, stop };
  Kind kind = Kind::data;
  std::string data;  // the payload of one kind 1 frame (Kind::data only)
};

enum : std::uint8_t {
  STOP_NONE = 0,
  STOP_TOO_FAST = 1,  // the server sent beyond the backlog limits
  STOP_PAUSED = 2,    // the agent was paused
};

enum class FlowSignal : std::uint8_t { pause, resume };

// Counters shared by the tunnel (which adds) and the transfer's reader (which takes).
struct InboundFlow {
  std::atomic<std::uint64_t> backlog{0};
  std::atomic<bool> throttled{false};
  std::atomic<std::uint8_t> stop_reason{STOP_NONE};

  // "pause" and "resume" in the order they were decided (transfer/inbound_flow.h): each side
  // changes `backlog` and swaps `throttled` under this lock and queues its message here.
  std::mutex signal_mu;
  std::deque<FlowSignal> signals;
  bool signalling = false;  // somebody is putting `signals` on the outbound queue
};

namespace detail {
struct ChunkChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChunkMessage> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// Sending end of the unbounded chunk channel: a send never waits and fails only when the
// reader has gone.
class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> st);
  ChunkSender(const ChunkSender& o);
  ChunkSender& operator=(const ChunkSender& o);
  ChunkSender(ChunkSender&& o) noexcept;
  ChunkSender& operator=(ChunkSender&& o) noexcept;
  ~ChunkSender();
  bool send(ChunkMessage msg) const;
  void reset();

 private:
  std::shared_ptr<detail::ChunkChannelState> st_;
};

// Receiving end, for the transfer's reader on the blocking pool.
class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> st) : st_(std::move(st)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ~ChunkReceiver();
  // Blocks until a message arrives; none once every sender is gone and nothing is left.
  std::optional<ChunkMessage> recv();

 private:
  std::shared_ptr<detail::ChunkChannelState> st_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

// Entry of an inbound transfer ("push", "push_tar") in CoreState::inbound_transfers.
struct InboundTransfer {
  ChunkSender chunk_tx;
  std::shared_ptr<InboundFlow> flow = std::make_shared<InboundFlow>();
};

}  // namespace hand
