// The outbound queue of a session: frame layout, capacity, first-come-first-served slots,
// and what closing does to every kind of sender.
#include "net/outbound.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/wake_signal.h"
#include "support/run_sync.h"

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::run_sync;

using test::PATIENCE;
using test::settle;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

Json number(int i) { return Json{{"t", "n"}, {"n", i}}; }
std::string number_text(int i) { return to_json_text(number(i)); }

TEST(OutboundMessages, FramesAndTextsHaveTheirExactBytes) {
  EXPECT_EQ(binary_frame(2, 7, "").data, bytes({2, 0, 0, 0, 7}));
  EXPECT_EQ(binary_frame(1, 16909060, "ab").data, bytes({1, 1, 2, 3, 4, 'a', 'b'}));
  EXPECT_EQ(binary_frame(1, 1, "").kind, OutboundMessage::Kind::binary);

  Json ordered = Json::object();
  ordered["t"] = "result";
  ordered["id"] = 3;
  const OutboundMessage m = text_message(ordered);
  EXPECT_EQ(m.kind, OutboundMessage::Kind::text);
  EXPECT_EQ(m.data, R"({"id":3,"t":"result"})");
  EXPECT_EQ(text_message(Json{{"t", "ping"}}).data, R"({"t":"ping"})");
}

// Buffers of written frames come back for later frames: each new frame still holds exactly
// its own bytes, whatever the buffer held before and whatever size it was.
TEST(OutboundMessages, FramesBuiltInRecycledBuffersHoldOnlyTheirOwnBytes) {
  const std::vector<std::size_t> sizes{262144, 262144, 200000, 75712, 262144, 1048576, 4096, 262144};
  char fill = 'a';
  for (std::size_t size : sizes) {
    const std::string payload(size, fill++);
    OutboundMessage m = binary_frame(1, 9, payload);
    EXPECT_EQ(m.data.size(), 5 + size);
    EXPECT_EQ(m.data.substr(0, 5), bytes({1, 0, 0, 0, 9}));
    EXPECT_TRUE(m.data.compare(5, std::string::npos, payload) == 0) << size;
    recycle_frame(std::move(m));
    recycle_frame(text_message(Json{{"t", "ping"}}));  // not a frame: never taken
  }
}

TEST(OutboundQueue, FullQueueRefusesTrySendAndHandsFreedSlotsToWaitersInArrivalOrder) {
  Runtime rt(1);
  auto [tx, rx] = make_outbound_queue();
  for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(text_message(number(0))));
  EXPECT_FALSE(tx.try_send(text_message(number(-1))));

  // Three waiting sends, registered in this order (one runtime thread runs them in turn).
  std::vector<std::future<bool>> waits;
  for (int i = 1; i <= 3; ++i) {
    waits.push_back(asio::co_spawn(rt.executor(), tx.send(text_message(number(i))), asio::use_future));
    settle(rt);
  }
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  auto all = run_sync(rt, [](OutboundReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY + 3; ++i) got.push_back((co_await rx.recv())->data);
    co_return got;
  }(rx));
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  ASSERT_EQ(all.size(), OUTBOUND_QUEUE_CAPACITY + 3);
  EXPECT_EQ(all[OUTBOUND_QUEUE_CAPACITY - 1], number_text(0));
  EXPECT_EQ(all[OUTBOUND_QUEUE_CAPACITY], number_text(1));
  EXPECT_EQ(all[OUTBOUND_QUEUE_CAPACITY + 1], number_text(2));
  EXPECT_EQ(all[OUTBOUND_QUEUE_CAPACITY + 2], number_text(3));
}

TEST(OutboundQueue, TheLineOfWaitingSendersIsBounded) {
  Runtime rt(1);
  auto [tx, rx] = make_outbound_queue();
  for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i) ASSERT_TRUE(tx.try_send(text_message(number(0))));
  std::vector<std::future<bool>> waits;
  for (std::size_t i = 0; i < OUTBOUND_WAITERS_MAX; ++i) {
    waits.push_back(asio::co_spawn(rt.executor(), tx.send(text_message(number(1))), asio::use_future));
  }
  settle(rt);
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  // One more fails at once, asynchronous or blocking, and holds nothing.
  auto extra = asio::co_spawn(rt.executor(), tx.send(text_message(number(2))), asio::use_future);
  ASSERT_EQ(extra.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_FALSE(extra.get());
  EXPECT_FALSE(tx.blocking_send(text_message(number(3))));
  // Once the writer takes messages, the waiters go in and the line has room again.
  auto taken = run_sync(rt, [](OutboundReceiver& rx) -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY + 1; ++i) n += (co_await rx.recv()).has_value();
    co_return n;
  }(rx));
  EXPECT_EQ(taken, OUTBOUND_QUEUE_CAPACITY + 1);
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_TRUE(tx.blocking_send(text_message(number(4))));
}

TEST(OutboundQueue, ClosingFailsEveryWaiterAndEveryLaterSendOnEveryClone) {
  Runtime rt(2);
  auto [tx, rx] = make_outbound_queue(2);
  ASSERT_TRUE(tx.try_send(text_message(number(1))));
  ASSERT_TRUE(tx.try_send(text_message(number(2))));

  const OutboundSender clone = tx;
  auto waiting = asio::co_spawn(rt.executor(), clone.send(text_message(number(3))), asio::use_future);
  // A plain thread blocked for room, as a terminal's reader would be.
  std::promise<bool> blocked_result;
  std::thread blocked([&, clone] { blocked_result.set_value(clone.blocking_send(text_message(number(4)))); });
  std::this_thread::sleep_for(50ms);

  rx.close();
  ASSERT_EQ(waiting.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  auto blocked_done = blocked_result.get_future();
  ASSERT_EQ(blocked_done.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_FALSE(blocked_done.get());
  blocked.join();

  EXPECT_TRUE(clone.closed());
  EXPECT_FALSE(clone.try_send(text_message(number(5))));
  EXPECT_FALSE(clone.blocking_send(text_message(number(6))));
  EXPECT_FALSE(run_sync(rt, clone.send(text_message(number(7)))));
}

TEST(OutboundQueue, BlockingSendFromAPlainThreadWaitsForRoomAndKeepsOrder) {
  Runtime rt(2);
  auto [tx, rx] = make_outbound_queue(1);
  std::thread producer([tx = tx] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(tx.blocking_send(text_message(number(i))));
  });
  auto got = run_sync(rt, [](OutboundReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) out.push_back((co_await rx.recv())->data);
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], number_text(i));
}

// Room reserved in line keeps its place among the waiting senders, its message goes behind
// whatever was queued before it is filled, room given back unfilled goes to the next in line,
// and a held slot keeps the writer waiting as a sender would.
TEST(OutboundQueue, ReservedRoomKeepsItsPlaceInLineAndItsMessageGoesWhereItIsFilled) {
  Runtime rt(1);
  auto [tx, rx] = make_outbound_queue(2);
  const auto next = [&rx = rx, &rt] {
    auto m = run_sync(rt, rx.recv());
    return m ? m->data : std::string("(end)");
  };
  ASSERT_TRUE(tx.try_send(text_message(number(1))));
  ASSERT_TRUE(tx.try_send(text_message(number(2))));
  auto first = asio::co_spawn(rt.executor(), tx.send(text_message(number(3))), asio::use_future);
  settle(rt);
  auto reserving = asio::co_spawn(rt.executor(), tx.reserve(), asio::use_future);
  settle(rt);
  auto last = asio::co_spawn(rt.executor(), tx.send(text_message(number(4))), asio::use_future);
  settle(rt);

  EXPECT_EQ(next(), number_text(1));
  settle(rt);
  ASSERT_EQ(first.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(reserving.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(next(), number_text(2));
  settle(rt);
  ASSERT_EQ(reserving.wait_for(PATIENCE), std::future_status::ready);
  OutboundSlot slot = reserving.get();
  ASSERT_TRUE(slot);
  // The reserved room counts: the queue is full, and the later send still waits.
  EXPECT_FALSE(tx.try_send(text_message(number(-1))));
  EXPECT_EQ(last.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(next(), number_text(3));
  settle(rt);
  ASSERT_EQ(last.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_TRUE(slot.fill(text_message(number(5))));
  EXPECT_EQ(next(), number_text(4));
  EXPECT_EQ(next(), number_text(5));

  // Room reserved by a plain thread and given back unfilled goes to the send behind it.
  ASSERT_TRUE(tx.try_send(text_message(number(6))));
  ASSERT_TRUE(tx.try_send(text_message(number(7))));
  std::promise<void> reserved;
  std::promise<void> give_back;
  std::thread reserver([&, clone = tx] {
    OutboundSlot held = clone.blocking_reserve();
    EXPECT_TRUE(held);
    reserved.set_value();
    give_back.get_future().wait();
  });
  std::this_thread::sleep_for(50ms);
  auto behind = asio::co_spawn(rt.executor(), tx.send(text_message(number(8))), asio::use_future);
  settle(rt);
  EXPECT_EQ(next(), number_text(6));
  reserved.get_future().wait();
  EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
  give_back.set_value();
  reserver.join();
  ASSERT_EQ(behind.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_TRUE(behind.get());
  EXPECT_EQ(next(), number_text(7));
  EXPECT_EQ(next(), number_text(8));

  // A held slot is a sender: the writer waits for it after every sender went.
  OutboundSlot held = run_sync(rt, tx.reserve());
  ASSERT_TRUE(held);
  { auto gone = std::move(tx); }
  auto read = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future);
  settle(rt);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(held.fill(text_message(number(9))));
  ASSERT_EQ(read.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(read.get()->data, number_text(9));
  EXPECT_EQ(next(), "(end)");
}

TEST(OutboundQueue, ClosingFailsReservationsAndTheFillOfAHeldSlot) {
  Runtime rt(1);
  auto [tx, rx] = make_outbound_queue(1);
  OutboundSlot held = run_sync(rt, tx.reserve());
  ASSERT_TRUE(held);
  auto waiting = asio::co_spawn(rt.executor(), tx.reserve(), asio::use_future);
  settle(rt);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  rx.close();
  ASSERT_EQ(waiting.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(held.fill(text_message(number(1))));
  EXPECT_FALSE(held);
  EXPECT_FALSE(tx.blocking_reserve());
  EXPECT_FALSE(run_sync(rt, tx.reserve()));
}

// A runtime destroyed while the writer waits for a message and a task that holds the last
// sender waits elsewhere: the task may go first, and its sender must not wake a channel whose
// waits the context has already abandoned.
TEST(OutboundQueue, LastSenderGoingWithTheRuntimeWakesNothing) {
  auto rt = std::make_unique<Runtime>(1);
  auto [sender, receiver] = make_outbound_queue(4);
  auto writer = [](OutboundReceiver rx) -> asio::awaitable<void> { (void)co_await rx.recv(); };
  asio::co_spawn(rt->executor(), writer(std::move(receiver)), asio::detached);
  settle(*rt);
  // Waits on a channel made after the writer's, so its wait is given up first.
  auto holder = [](OutboundSender last) -> asio::awaitable<void> {
    NotifyChannel never(co_await asio::this_coro::executor, 1);
    boost::system::error_code ec;
    co_await never.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  };
  asio::co_spawn(rt->executor(), holder(std::move(sender)), asio::detached);
  settle(*rt);
  rt.reset();
}

TEST(OutboundQueue, ReceiverSeesTheEndOnceEverySenderIsGoneAndTheQueueIsEmpty) {
  Runtime rt(1);
  auto [tx, rx] = make_outbound_queue();
  ASSERT_TRUE(tx.try_send(text_message(number(1))));
  { auto gone = std::move(tx); }
  auto got = run_sync(rt, [](OutboundReceiver& rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto m = co_await rx.recv()) out.push_back(m->data);
    co_return out;
  }(rx));
  EXPECT_EQ(got, std::vector<std::string>{number_text(1)});
}

}  // namespace
}  // namespace hand
