#pragma once
// The order of a watched session's frames on the outbound queue. A snapshot is built on the
// tunnel's side while the session's reader goes on feeding the screen and sending live frames,
// so without an order between them a watcher could get a chunk twice (in the snapshot and
// again after it) or lose one (queued before a snapshot that was built without it).
//
// Every chunk of output gets a number as it joins the session's screen, under the screen's
// lock; a snapshot knows the number of the last chunk it holds. Snapshots and live frames are
// queued only under this record's lock, a live frame only while its chunk is newer than the
// last snapshot queued, and nobody waits for room while holding it: a reader that finds the
// queue full waits for room outside, then decides again. So the live frames after a snapshot
// carry exactly the output after it, in order.
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/outbound.h"

namespace hand {

class WatchFrames {
 public:
  // Queues a snapshot with the try send (dropped when the queue is full or closed). `render`
  // runs under this lock; it takes the screen lock itself, returns the snapshot and sets its
  // argument to the number of the last chunk the snapshot holds.
  template <class Render>
  bool send_snapshot(const OutboundSender& sender, std::uint32_t sid, Render&& render) {
    std::lock_guard lock(mu_);
    std::uint64_t holds = 0;
    const std::string snap = render(holds);
    if (!sender.try_send(binary_frame(2, sid, snap))) return false;
    if (holds > covered_) covered_ = holds;
    return true;
  }

  // The live frame of chunk `n`, unless a snapshot already holds that chunk. Waits for room
  // while the queue is full. False only when the queue is closed; a frame refused because too
  // many senders wait is dropped.
  bool send_live_blocking(const OutboundSender& sender, std::uint64_t n, OutboundMessage frame);
  asio::awaitable<bool> send_live(const OutboundSender& sender, std::uint64_t n, OutboundMessage frame);

 private:
  // Done without waiting: the frame queued, or a snapshot holds its chunk. False when full.
  bool try_live(const OutboundSender& sender, std::uint64_t n, OutboundMessage& frame);
  bool fill_live(OutboundSlot& slot, std::uint64_t n, OutboundMessage& frame);

  std::mutex mu_;
  std::uint64_t covered_ = 0;  // chunks held by the last snapshot queued
};

}  // namespace hand
