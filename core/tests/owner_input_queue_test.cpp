// The owner's keystrokes wait in a queue of bounded size while the terminal's input task is busy.
#include "term/owner_input_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"

namespace hand {
namespace {

TEST(OwnerInputQueue, FloodBeyondTheBoundIsDroppedAndRoomComesBackAsChunksAreTaken) {
  Runtime rt{1};
  auto [tx, rx] = make_owner_input_queue(rt.executor());
  const std::string chunk(64 * 1024, 'k');
  std::size_t taken = 0;
  while (tx->send(chunk)) ++taken;
  EXPECT_EQ(taken, OWNER_INPUT_QUEUED_MAX / chunk.size());
  EXPECT_FALSE(tx->send("x"));
  // In order, and one chunk taken makes room for one more.
  auto first = asio::co_spawn(rt.executor(), rx.recv(), asio::use_future).get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, chunk);
  EXPECT_TRUE(tx->send("after"));
  EXPECT_FALSE(tx->send(chunk));
  for (std::size_t i = 1; i < taken; ++i) ASSERT_EQ(asio::co_spawn(rt.executor(), rx.recv(), asio::use_future).get(), chunk);
  EXPECT_EQ(asio::co_spawn(rt.executor(), rx.recv(), asio::use_future).get(), std::optional<std::string>("after"));
  // The sender gone: what was queued is still taken, then the end.
  EXPECT_TRUE(tx->send("last"));
  tx.reset();
  EXPECT_EQ(asio::co_spawn(rt.executor(), rx.recv(), asio::use_future).get(), std::optional<std::string>("last"));
  EXPECT_EQ(asio::co_spawn(rt.executor(), rx.recv(), asio::use_future).get(), std::nullopt);
  rt.shutdown();
}

}  // namespace
}  // namespace hand
