#pragma once
// Registration and waits of outbound transfers ("pull", "pull_tar").
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "state/op_error.h"
#include "state/state.h"
#include "transfer/chunks.h"

namespace hand {

inline constexpr const char* TRANSFER_CANCELLED_TEXT = "服务器取消了传输";
inline constexpr const char* TRANSFER_CONNECTION_LOST_TEXT = "连接断开";

// Registers a fresh control under `id` (replacing an older one); it starts aborted when the
// agent is paused by then.
std::shared_ptr<TransferControl> register_transfer(CoreState& core, std::uint32_t id);

// Takes the control out of `transfer_controls` when it is still the one registered under `id`.
void remove_transfer(CoreState& core, std::uint32_t id, const std::shared_ptr<TransferControl>& control);

// True when the transfer may go on, false once it was aborted; waits while it is paused.
asio::awaitable<bool> wait_transfer_resumed(TransferControl& control);

// The pause text with "paused" while the agent is paused, else "服务器取消了传输" with "_aborted".
OpError transfer_abort_error(const CoreState& core);

}  // namespace hand
