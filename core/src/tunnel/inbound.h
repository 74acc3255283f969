#pragma once
// What the tunnel does with transfer data from the server and with the server's transfer
// messages ("pause", "resume", "abort", "end").
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/state.h"
#include "tunnel/session.h"

namespace hand {

// One kind 1 frame's payload for the inbound transfer `id`: queued for its reader within the
// backlog limits (a "pause" when the backlog grows past the pause mark), or the transfer is
// stopped as too fast when a limit would be exceeded. Frames for unknown ids are dropped.
asio::awaitable<void> handle_transfer_data(TunnelSession& session, std::uint32_t id, std::string_view payload);

// Stores the flag on the outbound transfer `id` and wakes its waiters; unknown ids change nothing.
void set_transfer_paused(CoreState& core, std::uint32_t id, bool paused);

// "pause" and "resume" steer outbound transfers only.
void handle_transfer_pause(TunnelSession& session, std::uint32_t id);
void handle_transfer_resume(TunnelSession& session, std::uint32_t id);
// "abort" ends the outbound and the inbound transfer of that id alike.
void handle_transfer_abort(TunnelSession& session, std::uint32_t id);
// "end": the inbound transfer's data is complete.
void handle_transfer_end(TunnelSession& session, std::uint32_t id);

}  // namespace hand
