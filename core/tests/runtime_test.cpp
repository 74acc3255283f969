#include "runtime/runtime.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/answer_slot.h"
#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/wake_signal.h"
#include "support/run_sync.h"

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::run_sync;

// Long enough that only a lost wake-up can reach it, even on a loaded machine.
constexpr auto NEVER = 1h;
using test::PATIENCE;
using test::settle;
using test::spawn;

template <class T>
bool ready_in_time(std::future<T>& f) {
  return f.wait_for(PATIENCE) == std::future_status::ready;
}

// ---------------------------------------------------------------------------------------------
// Broadcast

using IntCast = Broadcast<int>;
using RecvKind = IntCast::Received::Kind;

TEST(Broadcast, ReceiverThatFellBehindIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
  Runtime rt(2);
  IntCast cast(512);
  auto rx = cast.subscribe();
  for (int i = 0; i < 600; ++i) cast.send(i);

  const auto first = run_sync(rt, rx.recv());
  EXPECT_EQ(first.kind, RecvKind::lagged);
  EXPECT_EQ(first.missed, 88u);

  for (int expected = 88; expected < 600; ++expected) {
    const auto r = rx.try_recv();
    ASSERT_EQ(r.kind, RecvKind::value) << "at " << expected;
    EXPECT_EQ(*r.value, expected);
  }
  EXPECT_EQ(rx.try_recv().kind, RecvKind::empty);
}

TEST(Broadcast, ValuesSentWithoutReceiversAreDroppedAndEachReceiverSeesOnlyLaterOnes) {
  IntCast cast(512);
  cast.send(1);
  auto early = cast.subscribe();
  EXPECT_EQ(early.try_recv().kind, RecvKind::empty);

  cast.send(2);
  auto late = cast.subscribe();
  cast.send(3);

  std::vector<int> seen_early, seen_late;
  for (IntCast::Received r; (r = early.try_recv()).kind == RecvKind::value;) seen_early.push_back(*r.value);
  for (IntCast::Received r; (r = late.try_recv()).kind == RecvKind::value;) seen_late.push_back(*r.value);
  EXPECT_EQ(seen_early, (std::vector<int>{2, 3}));
  EXPECT_EQ(seen_late, (std::vector<int>{3}));
}

TEST(Broadcast, ValuesSentAfterTheLastReceiverLeftAreDropped) {
  IntCast cast(512);
  { auto gone = cast.subscribe(); }
  cast.send(7);
  auto rx = cast.subscribe();
  cast.send(8);
  const auto r = rx.try_recv();
  ASSERT_EQ(r.kind, RecvKind::value);
  EXPECT_EQ(*r.value, 8);
  EXPECT_EQ(rx.try_recv().kind, RecvKind::empty);
}

TEST(Broadcast, WaitingReceiverIsWokenBySendAndByClose) {
  Runtime rt(1);
  IntCast cast(512);
  auto rx = cast.subscribe();

  auto got = spawn(rt, rx.recv());
  settle(rt);
  cast.send(42);
  ASSERT_TRUE(ready_in_time(got));
  const auto r = got.get();
  ASSERT_EQ(r.kind, RecvKind::value);
  EXPECT_EQ(*r.value, 42);

  auto end = spawn(rt, rx.recv());
  settle(rt);
  cast.close();
  ASSERT_TRUE(ready_in_time(end));
  EXPECT_EQ(end.get().kind, RecvKind::closed);
}

// ---------------------------------------------------------------------------------------------
// WakeSignal

TEST(WakeSignal, WakeBeforeListenIsNotRemembered) {
  Runtime rt(2);
  WakeSignal sig;
  sig.wake_all();
  auto l = sig.listen(rt.executor());
  EXPECT_FALSE(l.fired());
  EXPECT_FALSE(run_sync(rt, l.wait_for(20ms)));
}

TEST(WakeSignal, WakeAfterListenCompletesALaterWait) {
  Runtime rt(2);
  WakeSignal sig;
  auto l = sig.listen(rt.executor());
  sig.wake_all();
  EXPECT_TRUE(l.fired());
  auto done = spawn(rt, l.wait());
  ASSERT_TRUE(ready_in_time(done));
  done.get();

  // A listener armed after that wake-up waits for the next one.
  auto next = sig.listen(rt.executor());
  EXPECT_FALSE(next.fired());
}

TEST(WakeSignal, WakeAllWakesEveryArmedWaiter) {
  Runtime rt(1);
  WakeSignal sig;
  std::vector<WakeSignal::Listener> listeners;
  for (int i = 0; i < 5; ++i) listeners.push_back(sig.listen(rt.executor()));
  std::vector<std::future<void>> waits;
  for (auto& l : listeners) waits.push_back(spawn(rt, l.wait()));
  auto timed = sig.listen(rt.executor());
  auto timed_wait = spawn(rt, timed.wait_for(NEVER));
  settle(rt);

  sig.wake_all();
  for (auto& w : waits) {
    ASSERT_TRUE(ready_in_time(w));
    w.get();
  }
  ASSERT_TRUE(ready_in_time(timed_wait));
  EXPECT_TRUE(timed_wait.get());
}

TEST(WakeSignal, WaitForTimesOutAndTheListenerStaysArmed) {
  Runtime rt(2);
  WakeSignal sig;
  auto l = sig.listen(rt.executor());
  EXPECT_FALSE(run_sync(rt, l.wait_for(20ms)));
  EXPECT_FALSE(l.fired());

  // The abandoned wait took nothing away: a wake-up after it still reaches the listener.
  sig.wake_all();
  EXPECT_TRUE(l.fired());
  auto again = spawn(rt, l.wait_for(NEVER));
  ASSERT_TRUE(ready_in_time(again));
  EXPECT_TRUE(again.get());
}

TEST(WakeSignal, WakeRacingTheStartOfAWaitIsNeverLost) {
  Runtime rt(2);
  WakeSignal sig;
  for (int i = 0; i < 200; ++i) {
    auto l = sig.listen(rt.executor());
    auto plain = spawn(rt, l.wait());
    auto timed = spawn(rt, l.wait_for(NEVER));
    sig.wake_all();
    ASSERT_TRUE(ready_in_time(plain)) << "round " << i;
    ASSERT_TRUE(ready_in_time(timed)) << "round " << i;
    EXPECT_TRUE(timed.get());
  }
}

TEST(WakeSignal, SleepForReturns) {
  Runtime rt(2);
  auto slept = spawn(rt, sleep_for(1ms));
  ASSERT_TRUE(ready_in_time(slept));
  slept.get();
}

// ---------------------------------------------------------------------------------------------
// AnswerSlot

TEST(AnswerSlot, DeliversTheSentValue) {
  Runtime rt(1);
  for (const bool value : {true, false}) {
    AnswerSlot slot(rt.executor());
    auto tx = slot.sender();
    auto answer = spawn(rt, slot.receive_for(NEVER));
    settle(rt);
    EXPECT_TRUE(tx.send(value));
    EXPECT_FALSE(tx.send(!value)) << "one answer only";
    ASSERT_TRUE(ready_in_time(answer));
    EXPECT_EQ(answer.get(), std::optional<bool>(value));
  }
}

TEST(AnswerSlot, DroppedSenderClosesTheSlotWithoutAValue) {
  Runtime rt(1);
  {
    // Dropped while the other side waits.
    AnswerSlot slot(rt.executor());
    auto tx = std::make_unique<AnswerSlot::Sender>(slot.sender());
    auto answer = spawn(rt, slot.receive_for(NEVER));
    settle(rt);
    tx.reset();
    ASSERT_TRUE(ready_in_time(answer));
    EXPECT_EQ(answer.get(), std::nullopt);
  }
  {
    // Dropped before the other side starts waiting.
    AnswerSlot slot(rt.executor());
    { auto tx = slot.sender(); }
    auto answer = spawn(rt, slot.receive_for(NEVER));
    ASSERT_TRUE(ready_in_time(answer));
    EXPECT_EQ(answer.get(), std::nullopt);
  }
}

TEST(AnswerSlot, TimesOutWithoutAValueWhileTheSenderLives) {
  Runtime rt(2);
  AnswerSlot slot(rt.executor());
  auto tx = slot.sender();
  EXPECT_EQ(run_sync(rt, slot.receive_for(20ms)), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Blocking pool

TEST(BlockingPool, ManyJobsBlockedAtOnceAllRun) {
  // Each job waits until all have started: a pool with a fixed number of threads would
  // leave the later ones queued behind the blocked earlier ones.
  constexpr int JOBS = 40;
  Runtime rt(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    return cv.wait_for(lock, PATIENCE, [&] { return started == JOBS; });
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < JOBS; ++i) {
    results.push_back(spawn(rt, [](decltype(job) j) -> asio::awaitable<bool> { co_return co_await run_blocking(j); }(job)));
  }
  for (auto& r : results) EXPECT_TRUE(r.get()) << "a job did not see all the others start";
}

TEST(BlockingPool, RunsOffTheRuntimeAndResumesOnIt) {
  Runtime rt(2);
  EXPECT_FALSE(on_runtime_thread());
  auto where = run_sync(rt, []() -> asio::awaitable<std::pair<bool, bool>> {
    const bool in_job = co_await run_blocking([] { return on_runtime_thread(); });
    co_return std::pair{in_job, on_runtime_thread()};
  }());
  EXPECT_FALSE(where.first) << "a blocking job ran on a runtime thread";
  EXPECT_TRUE(where.second) << "the task did not resume on the runtime";
}

TEST(BlockingPool, ExceptionOfTheJobIsRethrownInTheTask) {
  Runtime rt(2);
  auto task = []() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_sync(rt, task()), "disk on fire");
  // The pool is still usable afterwards.
  EXPECT_EQ(run_sync(rt, []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 5; }); }()), 5);
}

TEST(BlockingPool, VoidJobsAndMoveOnlyValues) {
  Runtime rt(2);
  auto task = []() -> asio::awaitable<int> {
    int touched = 0;
    auto touch = [&touched] { touched = 1; };
    auto unit = co_await run_blocking(touch);
    static_assert(std::is_same_v<decltype(unit), std::monostate>);
    auto bump = [p = std::make_unique<int>(41)]() mutable {
      ++*p;
      return std::move(p);
    };
    std::unique_ptr<int> back = co_await run_blocking(std::move(bump));
    co_return touched + *back;
  };
  EXPECT_EQ(run_sync(rt, task()), 43);
}

// The task resumes on a runtime thread while the pool thread is still returning from its
// post; the runtime is destroyed right then.
TEST(BlockingPool, RuntimeDestroyedRightAfterTheTaskResumed) {
  for (int i = 0; i < 200; ++i) {
    Runtime rt(2);
    EXPECT_EQ(run_sync(rt, []() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 7; }); }()), 7);
  }
}

// A job that outlives its runtime hands nothing back to it.
TEST(BlockingPool, JobFinishingAfterTheShutdownTouchesNothing) {
  std::promise<void> started;
  auto started_future = started.get_future();
  std::promise<void> go;
  std::shared_future<void> go_future = go.get_future().share();
  {
    Runtime rt(1);
    asio::co_spawn(
        rt.executor(),
        [&started, go_future]() -> asio::awaitable<void> {
          auto job = [&started, go_future] {
            started.set_value();
            go_future.wait();
          };
          co_await run_blocking(std::move(job));
        },
        asio::detached);
    started_future.wait();
  }
  go.set_value();
  std::this_thread::sleep_for(100ms);  // lets the pool thread finish its hand-back
}

}  // namespace
}  // namespace hand
