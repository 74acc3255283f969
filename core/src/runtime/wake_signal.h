#pragma once
// A wake-up signal that wakes every armed waiter and remembers nothing. A waiter arms by
// taking a Listener; any wake_all after that completes the listener's wait, even when the
// wait itself starts later. A wake_all with no listener armed is lost.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/runtime.h"

namespace hand {

using NotifyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class WakeSignal {
  struct Armed;

 public:
  class Listener {
   public:
    Listener() = default;
    // Completes once the signal was woken after this listener was armed. Cancellable.
    asio::awaitable<void> wait();
    // Waits at most `d`; true when woken, false when the time ran out.
    asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration d);
    // Woken already (without waiting).
    bool fired() const;

   private:
    friend class WakeSignal;
    std::shared_ptr<Armed> armed_;
  };

  // Arms a new listener on the given executor.
  Listener listen(Executor ex);
  // Wakes every armed listener; each fires once.
  void wake_all();

 private:
  // The wake-up is a flag; the channels only carry it to waits in progress. Each wait gets a
  // fresh channel: Asio 1.81 leaves a buffered channel unable to buffer once a receive on it
  // was cancelled, so a channel is never reused after an abandoned wait.
  struct Armed {
    explicit Armed(Executor e) : ex(std::move(e)) {}
    Executor ex;
    std::mutex mu;
    bool fired = false;
    std::vector<std::shared_ptr<NotifyChannel>> waits;
  };

  std::mutex mu_;
  std::vector<std::weak_ptr<Armed>> listeners_;
};

// Waits up to `d` on a channel that is sent to once; true when the send came first.
// After a timeout (or any cancelled receive) Asio 1.81 leaves `ch` refusing try_send until a
// receive waits on it again, so a channel that outlives an abandoned wait loses sends.
asio::awaitable<bool> receive_for(NotifyChannel& ch, std::chrono::steady_clock::duration d);

// Sleeps for `d` on the calling task's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace hand
