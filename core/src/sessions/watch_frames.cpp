#include "sessions/watch_frames.h"

namespace hand {

bool WatchFrames::try_live(const OutboundSender& sender, std::uint64_t n, OutboundMessage& frame) {
  std::lock_guard lock(mu_);
  return n <= covered_ || sender.offer(frame);
}

bool WatchFrames::fill_live(OutboundSlot& slot, std::uint64_t n, OutboundMessage& frame) {
  std::lock_guard lock(mu_);
  // A snapshot queued while we waited holds the chunk already; the unused room goes back.
  return n <= covered_ || slot.fill(std::move(frame));
}

bool WatchFrames::send_live_blocking(const OutboundSender& sender, std::uint64_t n, OutboundMessage frame) {
  if (try_live(sender, n, frame)) return true;
  OutboundSlot slot = sender.blocking_reserve();
  if (!slot) return !sender.closed();
  return fill_live(slot, n, frame);
}

asio::awaitable<bool> WatchFrames::send_live(const OutboundSender& sender, std::uint64_t n, OutboundMessage frame) {
  if (try_live(sender, n, frame)) co_return true;
  OutboundSlot slot = co_await sender.reserve();
  if (!slot) co_return !sender.closed();
  co_return fill_live(slot, n, frame);
}

}  // namespace hand
