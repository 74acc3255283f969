#pragma once
// A broadcast channel with a fixed number of slots. Every receiver gets each value sent after
// it subscribed, in order; one that falls more than `capacity` values behind is told how many
// it missed and goes on with the oldest value still held. Values sent while no receiver
// exists are dropped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wake_signal.h"

namespace hand {

template <class T>
class Broadcast {
  struct Shared;

 public:
  struct Received {
    enum class Kind { value, lagged, empty, closed } kind = Kind::empty;
    std::optional<T> value;
    std::uint64_t missed = 0;
  };

  class Receiver {
   public:
    Receiver() = default;
    // Takes the next value without waiting.
    Received try_recv() {
      if (!shared_) return {Received::Kind::closed, std::nullopt, 0};
      std::lock_guard lock(shared_->mu);
      return take_locked();
    }
    // Waits for the next value (or lag report, or the close of the channel).
    asio::awaitable<Received> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<NotifyChannel> ch;
        {
          std::unique_lock lock(shared_->mu);
          Received r = take_locked();
          if (r.kind != Received::Kind::empty) {
            lock.unlock();
            co_return r;
          }
          ch = std::make_shared<NotifyChannel>(ex, 1);
          shared_->waiters.push_back(ch);
        }
        boost::system::error_code ec;
        co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    ~Receiver() {
      if (shared_) {
        std::lock_guard lock(shared_->mu);
        --shared_->receivers;
      }
    }
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t next) : shared_(std::move(s)), next_(next) {}
    Received take_locked() {
      auto& s = *shared_;
      const std::uint64_t oldest = s.next_seq - s.items.size();
      if (next_ < oldest) {
        const std::uint64_t missed = oldest - next_;
        next_ = oldest;
        return {Received::Kind::lagged, std::nullopt, missed};
      }
      if (next_ < s.next_seq) {
        T v = s.items[next_ - oldest];
        ++next_;
        return {Received::Kind::value, std::move(v), 0};
      }
      if (s.closed) return {Received::Kind::closed, std::nullopt, 0};
      return {Received::Kind::empty, std::nullopt, 0};
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>()) {
    shared_->capacity = capacity;
  }

  Receiver subscribe() {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    return Receiver(shared_, shared_->next_seq);
  }

  // Publishes a value; dropped when nobody is subscribed.
  void send(T value) {
    std::vector<std::shared_ptr<NotifyChannel>> wake;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->receivers == 0 || shared_->closed) return;
      shared_->items.push_back(std::move(value));
      ++shared_->next_seq;
      while (shared_->items.size() > shared_->capacity) shared_->items.pop_front();
      wake.swap(shared_->waiters);
    }
    for (auto& ch : wake) ch->try_send(boost::system::error_code{});
  }

  void close() {
    std::vector<std::shared_ptr<NotifyChannel>> wake;
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
      wake.swap(shared_->waiters);
    }
    for (auto& ch : wake) ch->try_send(boost::system::error_code{});
  }

 private:
  struct Shared {
    std::mutex mu;
    std::deque<T> items;
    std::uint64_t next_seq = 0;
    std::size_t capacity = 0;
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<NotifyChannel>> waiters;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace hand
