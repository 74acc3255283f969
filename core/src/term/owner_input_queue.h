#pragma once
// The queue of the owner's keystrokes for one terminal: the tunnel puts every kind 3 payload
// on it without waiting (it has no bound), the terminal's input task takes them in order.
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

namespace detail {
struct OwnerInputState {
  explicit OwnerInputState(Executor ex) : doorbell(std::move(ex), 1) {}
  std::mutex mu;
  std::deque<std::string> chunks;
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
  // Never waits; false when the input task has gone (the chunk is dropped).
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
