#pragma once
// Back-pressure of inbound transfers: the limits, and the ordering of "pause" and "resume".
//
// The tunnel decides "pause" (the swap of `throttled` from false to true) and the reader decides
// "resume" (the swap back). Each side makes its backlog change and its swap under the transfer's
// `signal_mu` and queues the decided message there in the same critical section; whoever queues
// into an idle queue becomes its sender and puts the messages on the outbound queue one after the
// other until none is left. So the server receives them in the order they were decided: a
// "resume" can never overtake the "pause" it answers and leave the transfer paused for ever.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "transfer/chunks.h"
#include "net/outbound.h"
#include "util/json.h"

namespace hand {

inline constexpr std::uint64_t INBOUND_PAUSE_BYTES = 8388608;             // above: "pause"
inline constexpr std::uint64_t INBOUND_RESUME_BYTES = 2097152;            // below: "resume"
inline constexpr std::uint64_t INBOUND_TRANSFER_LIMIT_BYTES = 33554432;   // most for one transfer
inline constexpr std::uint64_t INBOUND_TOTAL_LIMIT_BYTES = 100663296;     // most for all together

// {"id":id,"t":"pause"} or {"id":id,"t":"resume"}.
Json flow_signal_message(FlowSignal signal, std::uint32_t id);

// Queues a decided signal; the caller holds `flow.signal_mu`. True when the caller has become
// the sender and must send (after releasing the lock) with one of the two functions below.
[[nodiscard]] bool queue_flow_signal_locked(InboundFlow& flow, FlowSignal signal);

// The sender's loop, for the tunnel task: waiting sends until the queue of signals is empty.
asio::awaitable<void> send_flow_signals(InboundFlow& flow, const OutboundSender& out, std::uint32_t id);

// The sender's loop, for the reader's plain thread: blocking sends.
void send_flow_signals_blocking(InboundFlow& flow, const OutboundSender& out, std::uint32_t id);

}  // namespace hand
