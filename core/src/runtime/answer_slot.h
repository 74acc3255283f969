#pragma once
// A one-shot answer slot: one side sends a single bool, the other waits for it with a
// deadline. Dropping the sending side without a value closes the slot.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime/runtime.h"

namespace hand {

class AnswerSlot {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Delivers the value; false when a value was already sent. A value for a waiter that
    // has gone is simply never read.
    bool send(bool value);

   private:
    std::shared_ptr<Channel> ch_;
  };

  explicit AnswerSlot(Executor ex);
  Sender sender();
  // The value, or none when the slot was closed without one or the time ran out.
  asio::awaitable<std::optional<bool>> receive_for(std::chrono::steady_clock::duration d);

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace hand
