#pragma once
// The outbound queue of one tunnel session: many senders, one writer, 256 messages. Free
// slots go to waiting senders first come, first served.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "util/json.h"

namespace hand {

struct CoreState;

inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 256;
// Most senders waiting for room at once. Each holds its message, so the line of waiters is
// bounded too: the producers that wait (at most 32 calls, the session, transfers and readers)
// stay far below it, and a send beyond it fails at once instead of pinning more memory.
inline constexpr std::size_t OUTBOUND_WAITERS_MAX = 256;

struct OutboundMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;
};

// The only ways to make a message: compact JSON text, or [kind][u32 big-endian id][payload].
OutboundMessage text_message(const Json& value);
OutboundMessage binary_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload);
// Hands the buffer of a frame that has been written back for a later binary_frame.
void recycle_frame(OutboundMessage&& m);

namespace detail {
struct OutboundQueueState;
}

class OutboundSender;

// Room for one message, held in the queue for whoever reserved it until it is filled or
// given back (when it goes unfilled). What fills it is decided only once the room is there.
class OutboundSlot {
 public:
  OutboundSlot() = default;
  OutboundSlot(OutboundSlot&& other) noexcept;
  OutboundSlot& operator=(OutboundSlot&& other) noexcept;
  OutboundSlot(const OutboundSlot&) = delete;
  OutboundSlot& operator=(const OutboundSlot&) = delete;
  ~OutboundSlot();

  // False when no room was granted (the queue closed, or too many senders waited).
  explicit operator bool() const { return st_ != nullptr; }
  // Queues `msg` behind everything queued so far; false when the queue closed meanwhile.
  // The slot is used up either way.
  bool fill(OutboundMessage msg);

 private:
  friend class OutboundSender;
  explicit OutboundSlot(std::shared_ptr<detail::OutboundQueueState> st);
  void give_back();
  std::shared_ptr<detail::OutboundQueueState> st_;
};

class OutboundSender {
 public:
  OutboundSender(const OutboundSender& other);
  OutboundSender& operator=(const OutboundSender& other);
  OutboundSender(OutboundSender&& other) noexcept;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();

  // Waits for room without a time limit; false once the queue is closed (also while waiting),
  // or at once when OUTBOUND_WAITERS_MAX senders wait already.
  asio::awaitable<bool> send(OutboundMessage msg) const;
  // Never waits; false (message dropped) when the queue is full or closed.
  bool try_send(OutboundMessage msg) const;
  // As try_send, but a message that found no room stays with the caller.
  bool offer(OutboundMessage& msg) const;
  // For plain threads only: blocks the thread until there is room; false when closed or when
  // OUTBOUND_WAITERS_MAX senders wait already.
  // Calling it on a runtime thread is a programming error.
  bool blocking_send(OutboundMessage msg) const;
  // Wait in the same line as the sends above, for room rather than with a message: the
  // message is chosen when the room is there. An empty slot when the queue is closed or
  // OUTBOUND_WAITERS_MAX senders wait already.
  asio::awaitable<OutboundSlot> reserve() const;
  OutboundSlot blocking_reserve() const;

  bool closed() const;

 private:
  friend std::pair<OutboundSender, class OutboundReceiver> make_outbound_queue(std::size_t);
  explicit OutboundSender(std::shared_ptr<detail::OutboundQueueState> st);
  void release();
  // One place in line: its message, or the room itself when `msg` is none.
  asio::awaitable<bool> wait_in_line(std::optional<OutboundMessage> msg) const;
  bool block_in_line(std::optional<OutboundMessage> msg) const;
  OutboundSlot slot_if(bool granted) const;
  std::shared_ptr<detail::OutboundQueueState> st_;
};

class OutboundReceiver {
 public:
  OutboundReceiver(OutboundReceiver&& other) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&& other) noexcept;
  OutboundReceiver(const OutboundReceiver&) = delete;
  ~OutboundReceiver();

  // The next message; none when the queue is closed and empty or every sender is gone.
  asio::awaitable<std::optional<OutboundMessage>> recv();
  // Closes the queue: queued messages are discarded, every send fails from now on.
  void close();

 private:
  friend std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t);
  explicit OutboundReceiver(std::shared_ptr<detail::OutboundQueueState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::OutboundQueueState> st_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = OUTBOUND_QUEUE_CAPACITY);

// A new clone of the online session's sender, or none while no session is online.
std::optional<OutboundSender> outbound_sender(CoreState& core);

}  // namespace hand
