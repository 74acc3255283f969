// The order of a watched session's frames: while a reader feeds the screen and sends live
// frames into a small queue that a slow writer drains, snapshots are taken at any moment from
// another thread. Every snapshot must be followed by exactly the chunks it does not hold, in
// order, for the blocking reader of a terminal and the waiting reader of a command alike.
#include "sessions/watch_frames.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/wake_signal.h"
#include "support/run_sync.h"

namespace hand {
namespace {

using namespace std::chrono_literals;

// What a session's screen is to its frames: the chunks it took, counted under its lock.
struct CountedScreen {
  std::mutex mu;
  std::uint64_t chunks = 0;
  std::uint64_t take() {
    std::lock_guard lock(mu);
    return ++chunks;
  }
};

constexpr std::uint32_t kSid = 7;
constexpr std::uint64_t kChunks = 8000;

// A live frame's payload "c<n>", a snapshot's "s<chunks it holds>".
std::optional<std::uint64_t> number_in(const std::string& frame, char tag) {
  if (frame.size() < 7 || frame[5] != tag) return std::nullopt;
  return std::stoull(frame.substr(6));
}

// The first fault of the frames' order, or empty.
std::string order_fault(const std::vector<std::string>& got) {
  std::uint64_t expect = 1;
  std::uint64_t snapshots = 0;
  for (const std::string& f : got) {
    if (const auto holds = number_in(f, 's')) {
      expect = *holds + 1;
      ++snapshots;
      continue;
    }
    const std::uint64_t n = number_in(f, 'c').value_or(0);
    if (n != expect) return "chunk " + std::to_string(n) + " where " + std::to_string(expect) + " was due";
    ++expect;
  }
  if (expect != kChunks + 1) return "the last chunk seen is " + std::to_string(expect - 1);
  if (snapshots == 0) return "no snapshot got through";
  return {};
}

asio::awaitable<void> slow_writer(OutboundReceiver& rx, std::vector<std::string>& got) {
  while (auto m = co_await rx.recv()) {
    if (m->kind == OutboundMessage::Kind::text) co_return;  // the reader's end mark
    got.push_back(std::move(m->data));
    if (got.size() % 97 == 0) co_await sleep_for(200us);
  }
}

asio::awaitable<void> waiting_reader(WatchFrames& frames, CountedScreen& screen, OutboundSender tx) {
  for (std::uint64_t i = 1; i <= kChunks; ++i) {
    const std::uint64_t n = screen.take();
    OutboundMessage frame = binary_frame(2, kSid, "c" + std::to_string(n));
    co_await frames.send_live(tx, n, std::move(frame));
  }
  OutboundMessage end = text_message(Json{{"t", "end"}});
  co_await tx.send(std::move(end));
}

TEST(WatchFrames, EverySnapshotIsFollowedByExactlyTheChunksItDoesNotHold) {
  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "a terminal's blocking reader" : "a command's waiting reader");
    Runtime rt(3);
    auto [tx, rx] = make_outbound_queue(4);
    WatchFrames frames;
    CountedScreen screen;
    std::vector<std::string> got;
    auto writer = asio::co_spawn(rt.executor(), slow_writer(rx, got), asio::use_future);

    std::atomic<bool> done{false};
    std::atomic<int> queued_snapshots{0};
    std::thread snapshots([&, tx = tx] {
      while (!done.load()) {
        const bool queued = frames.send_snapshot(tx, kSid, [&](std::uint64_t& holds) {
          std::lock_guard lock(screen.mu);
          holds = screen.chunks;
          return "s" + std::to_string(holds);
        });
        queued_snapshots += queued ? 1 : 0;
        std::this_thread::yield();
      }
    });
    if (blocking) {
      std::thread reader([&, tx = tx] {
        for (std::uint64_t i = 1; i <= kChunks; ++i) {
          const std::uint64_t n = screen.take();
          ASSERT_TRUE(frames.send_live_blocking(tx, n, binary_frame(2, kSid, "c" + std::to_string(n))));
        }
        ASSERT_TRUE(tx.blocking_send(text_message(Json{{"t", "end"}})));
      });
      reader.join();
    } else {
      asio::co_spawn(rt.executor(), waiting_reader(frames, screen, tx), asio::use_future).get();
    }
    ASSERT_EQ(writer.wait_for(test::PATIENCE), std::future_status::ready);
    done = true;
    snapshots.join();
    EXPECT_EQ(order_fault(got), "") << queued_snapshots.load() << " snapshots queued";
  }
}

}  // namespace
}  // namespace hand
