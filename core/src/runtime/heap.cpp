#include "runtime/heap.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hand {

namespace {

// Each thread that meets a busy arena otherwise gets one of its own (up to eight per core),
// and every arena keeps the free memory of the buffers that passed through it.
constexpr int HEAP_ARENAS = 2;

std::atomic<std::int64_t> g_heap_last_return_ms{0};

std::int64_t heap_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void heap_return_now() {
  g_heap_last_return_ms.store(heap_now_ms());
  malloc_trim(0);
}

asio::awaitable<void> heap_return_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(HEAP_RETURN_INTERVAL);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    heap_return_now();
  }
}

}  // namespace

void tune_heap() { mallopt(M_ARENA_MAX, HEAP_ARENAS); }

void give_back_heap() {
  const std::int64_t now = heap_now_ms();
  std::int64_t last = g_heap_last_return_ms.load();
  if (now - last < 1000 || !g_heap_last_return_ms.compare_exchange_strong(last, now)) return;
  malloc_trim(0);
}

void start_heap_return(Executor ex) { asio::co_spawn(ex, heap_return_loop(), asio::detached); }

}  // namespace hand
