// The server's barrier "everything queued before my ping arrived before its pong", end to end:
// the server stops reading so that a backlog stays in the agent's queue, gets messages of
// several kinds queued behind it, pings, and reads again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/status_log.h"
#include "support/temp_folder.h"
#include "support/terminal_fixture.h"

namespace {

using hand::Json;
using namespace hand::test;

// Far more than the socket buffers of both ends hold: most of it stays queued while the
// server does not read.
constexpr std::size_t PONG_ORDER_PULL_BYTES = 24u << 20;

std::uint32_t pong_order_frame_id(const ReceivedMessage& m) {
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(m.data[i])}; };
  return (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
}

bool pong_order_is_frame(const ReceivedMessage& m, char kind, std::uint32_t id) {
  return m.kind == ReceivedMessage::Kind::binary && m.data.size() >= 5 && m.data[0] == kind &&
         pong_order_frame_id(m) == id;
}

bool pong_order_is_text(const ReceivedMessage& m, const std::string& type, std::uint32_t id) {
  return m.type() == type && m.json()["id"] == id;
}

class PongOrderTest : public TerminalFixture {
 protected:
  bool logged(const std::string& op) {
    std::lock_guard lock(core()->log_mu);
    return std::any_of(core()->log.begin(), core()->log.end(), [&](const hand::LogEntry& e) { return e.op == op; });
  }
};

TEST_F(PongOrderTest, EverythingQueuedBeforeAPingLeavesBeforeItsPong) {
  ASSERT_TRUE(connect_agent(hand::CommandPolicy::auto_run));
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  ASSERT_NE(sid, 0u);
  write_bytes(work() / "big.bin", std::string(PONG_ORDER_PULL_BYTES, 'p'));
  write_bytes(work() / "note.txt", "a note\n");

  conn_->act(ServerAction::hold_reading());
  // Each is queued before the ping is sent: a call's reply goes on the queue before its log
  // entry is written, the watch's snapshot while the session handles "term_watch".
  const std::uint32_t pull = call_later("pull", {{"path", (work() / "big.bin").string()}});
  ASSERT_TRUE(eventually([&] { return logged("上传到云端"); }, PATIENCE));
  const std::uint32_t read = call_later("read", {{"path", (work() / "note.txt").string()}});
  ASSERT_TRUE(eventually([&] { return logged("read"); }, PATIENCE));
  conn_->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  conn_->send_json(Json{{"t", "ping"}});
  // Handled after the ping, so its log entry shows that the pong has been queued.
  conn_->send_json(Json{{"t", "renamed"}, {"name", "after the ping"}});
  ASSERT_TRUE(eventually([&] { return logged("rename"); }, PATIENCE));
  conn_->act(ServerAction::release_reading());

  ASSERT_TRUE(conn_->wait_for_type("pong", PATIENCE));
  const auto got = conn_->messages();
  const auto pong = std::find_if(got.begin(), got.end(), [](const ReceivedMessage& m) { return m.type() == "pong"; });
  struct PongOrderCase {
    const char* what;
    std::function<bool(const ReceivedMessage&)> match;
  };
  const std::vector<PongOrderCase> cases = {
      {"the pull's readiness", [&](const ReceivedMessage& m) { return pong_order_is_text(m, "result", pull); }},
      {"the pull's end", [&](const ReceivedMessage& m) { return pong_order_is_text(m, "end", pull); }},
      {"the read's reply", [&](const ReceivedMessage& m) { return pong_order_is_text(m, "result", read); }},
      {"the watch's snapshot", [&](const ReceivedMessage& m) { return pong_order_is_frame(m, 2, sid); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(std::find_if(got.begin(), pong, c.match), pong) << c.what << " came after the pong";
  }
  std::size_t pulled = 0;
  for (auto m = got.begin(); m != pong; ++m) {
    if (pong_order_is_frame(*m, 1, pull)) pulled += m->data.size() - 5;
  }
  EXPECT_EQ(pulled, PONG_ORDER_PULL_BYTES) << "frames of the pull came after the pong";
}

}  // namespace
