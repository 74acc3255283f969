#pragma once
// The queue of the owner's keystrokes for one terminal: the tunnel puts every kind 3 payload
// on it without waiting, the terminal's input task takes them in order.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/wake_signal.h"

namespace hand {

// Bytes the queue holds at most. Far more than anyone types or pastes while a line waits for
// its confirmation; a server that floods keystrokes beyond it has the rest dropped.
inline constexpr std::size_t OWNER_INPUT_QUEUED_MAX = 4u << 20;

namespace detail {
struct OwnerInputState {
  explicit OwnerInputState(Executor ex) : doorbell(std::move(ex), 1) {}
  std::mutex mu;
  std::deque<std::string> chunks;
  std::size_t queued_bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Rung after every change; one buffered ring covers any number of changes before a wait.
  NotifyChannel doorbell;
};
}  // namespace detail

// Kept in the terminal's `input`; dropping it closes the queue (what is queued is still typed).
struct TerminalInputSender {
  explicit TerminalInputSender(std::shared_ptr<detail::OwnerInputState> st) : st_(std::move(st)) {}
  TerminalInputSender(const TerminalInputSender&) = delete;
  TerminalInputSender& operator=(const TerminalInputSender&) = delete;
  ~TerminalInputSender();
  // Never waits; false when the input task has gone or the queue is full (the chunk is dropped).
  bool send(std::string chunk) const;

 private:
  std::shared_ptr<detail::OwnerInputState> st_;
};

class TerminalInputReceiver {
 public:
  explicit TerminalInputReceiver(std::shared_ptr<detail::OwnerInputState> st) : st_(std::move(st)) {}
  TerminalInputReceiver(TerminalInputReceiver&&) noexcept = default;
  TerminalInputReceiver(const TerminalInputReceiver&) = delete;
  TerminalInputReceiver& operator=(const TerminalInputReceiver&) = delete;
  ~TerminalInputReceiver();
  // The next chunk; none once the sender is gone and nothing is left.
  asio::awaitable<std::optional<std::string>> recv();

 private:
  std::shared_ptr<detail::OwnerInputState> st_;
};

// The doorbell wakes the receiver on `ex`, the executor of the input task.
std::pair<std::shared_ptr<TerminalInputSender>, TerminalInputReceiver> make_owner_input_queue(Executor ex);

}  // namespace hand
