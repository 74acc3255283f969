#pragma once
// Synchronous bridges for tests: run a task on the runtime and wait for it from the test's
// own thread, and take what an outbound queue holds without waiting for more.
#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "net/outbound.h"

namespace hand::test {

// What a test waits for an outcome that must come before giving up on it.
inline constexpr std::chrono::seconds PATIENCE{60};

template <class T>
std::future<T> spawn(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
}

// On a one-thread runtime, returns once everything posted before has run: a task spawned
// earlier has then reached its first real suspension (it is waiting, not about to wait).
inline void settle(Runtime& rt) { asio::post(rt.executor(), asio::use_future).get(); }

// Runs `task` on the runtime and blocks the calling thread (never a runtime thread) for its result.
template <class T>
T run_sync(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Every message queued so far, oldest first. A marker frame is queued behind them and the
// queue is read up to it, so nothing depends on timing.
inline std::vector<OutboundMessage> drain_outbound(Runtime& rt, const OutboundSender& tx, OutboundReceiver& rx) {
  static constexpr char MARKER[] = "\xff drain marker";
  const OutboundMessage marker = binary_frame(0xff, 0xffffffffu, MARKER);
  if (!tx.try_send(marker)) {
    ADD_FAILURE() << "outbound queue full or closed: cannot drain it";
    return {};
  }
  return run_sync(rt, [](OutboundReceiver& rx, std::string marker) -> asio::awaitable<std::vector<OutboundMessage>> {
    std::vector<OutboundMessage> out;
    for (;;) {
      std::optional<OutboundMessage> m = co_await rx.recv();
      if (!m || (m->kind == OutboundMessage::Kind::binary && m->data == marker)) co_return out;
      out.push_back(std::move(*m));
    }
  }(rx, marker.data));
}

}  // namespace hand::test
