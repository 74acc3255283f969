// Inbound transfer data: the backlog limits, the server's transfer messages, the reader that
// drains the backlog, and the order of "pause" and "resume".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/session_harness.h"
#include "transfer/chunk_reader.h"
#include "transfer/chunks.h"
#include "transfer/inbound_flow.h"
#include "tunnel/inbound.h"

namespace {

using hand::ChunkMessage;
using hand::ChunkReader;
using hand::InboundFlow;
using hand::OpError;
using hand::test::SessionHarness;

constexpr std::size_t MiB = 1048576;

std::string frame(std::uint8_t kind, std::uint32_t id, std::size_t n, char fill = 'x') {
  std::string f(5 + n, fill);
  f[0] = static_cast<char>(kind);
  f[1] = static_cast<char>(id >> 24);
  f[2] = static_cast<char>(id >> 16);
  f[3] = static_cast<char>(id >> 8);
  f[4] = static_cast<char>(id);
  return f;
}

std::string pause_text(std::uint32_t id) { return R"({"id":)" + std::to_string(id) + R"(,"t":"pause"})"; }
std::string resume_text(std::uint32_t id) { return R"({"id":)" + std::to_string(id) + R"(,"t":"resume"})"; }

// An entry put into the map by hand, so that the test sees exactly what the tunnel queues.
struct RawEntry {
  std::shared_ptr<InboundFlow> flow;
  hand::ChunkReceiver rx;
};

struct Seen {
  ChunkMessage::Kind kind;
  std::size_t size;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << static_cast<int>(s.kind) << ", " << s.size << "}"; }

const Seen END{ChunkMessage::Kind::end, 0};
const Seen ABORT{ChunkMessage::Kind::abort, 0};
const Seen STOP{ChunkMessage::Kind::stop, 0};
Seen data(std::size_t n) { return {ChunkMessage::Kind::data, n}; }

std::string error_of(const hand::Outcome<std::size_t>& r) {
  if (auto* e = std::get_if<OpError>(&r)) return e->message + " [" + e->code + "]";
  return "read " + std::to_string(std::get<std::size_t>(r));
}

class InboundFlowTest : public ::testing::Test {
 protected:
  RawEntry add_raw(std::uint32_t id) {
    auto [tx, rx] = hand::make_chunk_channel();
    auto entry = std::make_shared<hand::InboundTransfer>();
    entry->chunk_tx = std::move(tx);
    std::lock_guard lock(h.core->inbound_transfers_mu);
    h.core->inbound_transfers[id] = entry;
    return RawEntry{entry->flow, std::move(rx)};
  }
  bool has_entry(std::uint32_t id) {
    std::lock_guard lock(h.core->inbound_transfers_mu);
    return h.core->inbound_transfers.count(id) != 0;
  }
  // Everything the tunnel queued for the entry: it leaves the map, so the channel ends.
  std::vector<Seen> take_all(RawEntry& e, std::uint32_t id) {
    {
      std::lock_guard lock(h.core->inbound_transfers_mu);
      auto it = h.core->inbound_transfers.find(id);
      if (it != h.core->inbound_transfers.end() && it->second->flow == e.flow) h.core->inbound_transfers.erase(it);
    }
    std::vector<Seen> out;
    while (auto m = e.rx.recv()) out.push_back({m->kind, m->data.size()});
    return out;
  }
  std::shared_ptr<hand::TransferControl> add_control(std::uint32_t id) {
    auto c = std::make_shared<hand::TransferControl>();
    std::lock_guard lock(h.core->transfer_controls_mu);
    h.core->transfer_controls[id] = c;
    return c;
  }
  SessionHarness h;
};

TEST_F(InboundFlowTest, PauseIsSentOnceWhenTheBacklogPassesEightMiB) {
  struct Case {
    std::size_t first;
    bool pause;
  };
  const Case cases[] = {{8 * MiB, false}, {8 * MiB + 1, true}, {9 * MiB, true}};
  std::uint32_t id = 5;
  for (const auto& c : cases) {
    auto e = add_raw(++id);
    h.binary(frame(1, id, c.first));
    EXPECT_EQ(e.flow->backlog.load(), c.first);
    EXPECT_EQ(e.flow->throttled.load(), c.pause);
    EXPECT_EQ(h.drain_texts(), c.pause ? std::vector<std::string>{pause_text(id)} : std::vector<std::string>{});
    // More data while throttled sends nothing more; without the pause, one byte more sends it.
    h.binary(frame(1, id, 1));
    EXPECT_TRUE(e.flow->throttled.load());
    EXPECT_EQ(h.drain_texts(), c.pause ? std::vector<std::string>{} : std::vector<std::string>{pause_text(id)});
    EXPECT_EQ(take_all(e, id), (std::vector<Seen>{data(c.first), data(1)}));
  }
}

TEST_F(InboundFlowTest, OneTransferMayHoldExactlyThirtyTwoMiB) {
  auto e = add_raw(3);
  h.binary(frame(1, 3, 16 * MiB));
  h.binary(frame(1, 3, 16 * MiB));
  EXPECT_EQ(e.flow->backlog.load(), 32 * MiB);
  EXPECT_TRUE(has_entry(3));
  EXPECT_EQ(h.drain_texts(), std::vector<std::string>{pause_text(3)});

  h.binary(frame(1, 3, 1));
  EXPECT_FALSE(has_entry(3));
  EXPECT_EQ(e.flow->stop_reason.load(), hand::STOP_TOO_FAST);
  EXPECT_TRUE(h.drain().empty());  // the transfer reports it, not the tunnel
  EXPECT_EQ(take_all(e, 3), (std::vector<Seen>{data(16 * MiB), data(16 * MiB), STOP}));

  // Later frames for the id find nothing.
  h.binary(frame(1, 3, 1));
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(InboundFlowTest, AllTransfersTogetherMayHoldExactlyNinetySixMiB) {
  std::vector<RawEntry> entries;
  for (std::uint32_t id = 1; id <= 4; ++id) {
    entries.push_back(add_raw(id));
    h.binary(frame(1, id, 24 * MiB));  // the fourth brings the sum to exactly the limit
  }
  for (auto& e : entries) EXPECT_EQ(e.flow->backlog.load(), 24 * MiB);
  EXPECT_EQ(h.drain().size(), 4u);  // a pause each

  h.binary(frame(1, 2, 1));
  EXPECT_FALSE(has_entry(2));
  EXPECT_EQ(entries[1].flow->stop_reason.load(), hand::STOP_TOO_FAST);
  for (std::uint32_t id : {1u, 3u, 4u}) {
    EXPECT_TRUE(has_entry(id));
    EXPECT_EQ(entries[id - 1].flow->stop_reason.load(), hand::STOP_NONE);
    EXPECT_EQ(entries[id - 1].flow->backlog.load(), 24 * MiB);
  }
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(take_all(entries[1], 2), (std::vector<Seen>{data(24 * MiB), STOP}));
}

TEST_F(InboundFlowTest, ShortOtherKindAndUnknownFramesAreIgnored) {
  auto e = add_raw(9);
  h.binary("");
  h.binary(frame(1, 9, 0).substr(0, 4));
  h.binary(frame(2, 9, 10));
  h.binary(frame(3, 9, 10));
  h.binary(frame(7, 9, 10));
  h.binary(frame(1, 10, 9 * MiB));
  h.binary(frame(1, 9, 0));  // exactly five bytes: an empty chunk
  EXPECT_EQ(e.flow->backlog.load(), 0u);
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(take_all(e, 9), std::vector<Seen>{data(0)});
}

TEST_F(InboundFlowTest, DataForAReaderThatIsGoneLeavesNoBacklog) {
  auto e = add_raw(4);
  { hand::ChunkReceiver gone = std::move(e.rx); }
  h.binary(frame(1, 4, 1000));
  EXPECT_EQ(e.flow->backlog.load(), 0u);
}

TEST_F(InboundFlowTest, AbortEndsTheOutboundAndTheInboundTransfer) {
  for (std::uint32_t id : {4u, 0u}) {
    auto control = add_control(id);
    auto e = add_raw(id);
    auto listener = control->waiters.listen(h.runtime.executor());
    h.binary(frame(1, id, 10));
    const std::string msg = id == 0 ? R"({"t":"abort"})" : R"({"t":"abort","id":4})";
    EXPECT_FALSE(h.text(msg));
    EXPECT_TRUE(control->aborted.load());
    EXPECT_TRUE(listener.fired());
    EXPECT_FALSE(has_entry(id));
    EXPECT_EQ(take_all(e, id), (std::vector<Seen>{data(10), ABORT}));
  }
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(InboundFlowTest, EndCompletesOnlyAnInboundTransfer) {
  auto e = add_raw(6);
  auto control = add_control(7);
  EXPECT_FALSE(h.text(R"({"t":"end","id":6})"));
  EXPECT_FALSE(h.text(R"({"t":"end","id":7})"));
  EXPECT_FALSE(h.text(R"({"t":"end","id":6})"));
  EXPECT_FALSE(has_entry(6));
  EXPECT_FALSE(control->aborted.load());
  EXPECT_FALSE(control->paused.load());
  EXPECT_EQ(take_all(e, 6), std::vector<Seen>{END});
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(InboundFlowTest, PauseAndResumeSteerOutboundTransfersOnly) {
  auto control = add_control(3);
  auto e = add_raw(8);
  {
    auto listener = control->waiters.listen(h.runtime.executor());
    EXPECT_FALSE(h.text(R"({"t":"pause","id":3})"));
    EXPECT_TRUE(control->paused.load());
    EXPECT_TRUE(listener.fired());
  }
  {
    auto listener = control->waiters.listen(h.runtime.executor());
    EXPECT_FALSE(h.text(R"({"t":"resume","id":3})"));
    EXPECT_FALSE(control->paused.load());
    EXPECT_TRUE(listener.fired());
  }
  EXPECT_FALSE(h.text(R"({"t":"pause","id":8})"));
  EXPECT_FALSE(h.text(R"({"t":"pause","id":99})"));
  EXPECT_FALSE(control->paused.load());
  EXPECT_FALSE(control->aborted.load());
  EXPECT_FALSE(e.flow->throttled.load());
  EXPECT_EQ(e.flow->stop_reason.load(), hand::STOP_NONE);
  EXPECT_TRUE(has_entry(8));
  EXPECT_TRUE(h.drain().empty());
}

// The reader on its own thread drains what the tunnel queues; the data arrives whole and the
// transfer that was paused is resumed.
TEST_F(InboundFlowTest, ReaderDrainsTheBacklogAndResumes) {
  ChunkReader reader = hand::open_inbound_transfer(*h.core, h.session.sender, 7);
  std::string received;
  hand::Outcome<std::size_t> last = std::size_t{0};
  std::thread t([&] {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      last = reader.read(buf);
      const auto* n = std::get_if<std::size_t>(&last);
      if (n == nullptr || *n == 0) return;
      received.append(buf.data(), *n);
    }
  });
  std::string expected;
  const std::size_t sizes[] = {9 * MiB, MiB, 0, MiB, MiB};
  char fill = 'a';
  for (std::size_t n : sizes) {
    h.binary(frame(1, 7, n, fill));
    expected += std::string(n, fill++);
  }
  EXPECT_FALSE(h.text(R"({"t":"end","id":7})"));
  t.join();
  EXPECT_EQ(std::get<std::size_t>(last), 0u) << error_of(last);
  EXPECT_TRUE(received == expected) << received.size() << " bytes instead of " << expected.size();
  EXPECT_EQ(reader.total(), expected.size());
  EXPECT_EQ(reader.flow()->backlog.load(), 0u);
  EXPECT_FALSE(reader.flow()->throttled.load());
  EXPECT_EQ(h.drain_texts(), (std::vector<std::string>{pause_text(7), resume_text(7)}));
  std::vector<char> buf(16);
  EXPECT_EQ(error_of(reader.read(buf)), "传输被中止 [io]");
}

TEST_F(InboundFlowTest, ResumeOnlyBelowTwoMiB) {
  ChunkReader reader = hand::open_inbound_transfer(*h.core, h.session.sender, 2);
  h.binary(frame(1, 2, 7 * MiB));
  h.binary(frame(1, 2, 2 * MiB));
  EXPECT_EQ(h.drain_texts(), std::vector<std::string>{pause_text(2)});
  std::vector<char> buf(8 * MiB);
  EXPECT_EQ(error_of(reader.read(buf)), "read " + std::to_string(7 * MiB));
  EXPECT_EQ(reader.flow()->backlog.load(), 2 * MiB);
  EXPECT_TRUE(h.drain().empty());  // exactly 2 MiB left: not yet
  EXPECT_EQ(error_of(reader.read(buf)), "read " + std::to_string(2 * MiB));
  EXPECT_EQ(h.drain_texts(), std::vector<std::string>{resume_text(2)});
  EXPECT_FALSE(reader.flow()->throttled.load());
}

TEST_F(InboundFlowTest, ReaderFailsWithTheTextOfWhatEndedTheTransfer) {
  const std::string aborted = "传输被中止 [io]";
  const std::string paused = "用户在「Tembrel助手」里暂停了,传输已中止 [io]";
  const std::string too_fast = "服务器发得太快、积压的数据超过上限,传输已中止 [io]";
  struct Case {
    const char* name;
    std::function<void(SessionHarness&, std::uint32_t)> act;
    std::vector<std::string> reads;  // the outcome of each read, in order
  };
  auto stop_with = [](std::uint8_t reason) {
    return [reason](SessionHarness& h, std::uint32_t id) {
      std::lock_guard lock(h.core->inbound_transfers_mu);
      auto entry = h.core->inbound_transfers.at(id);
      h.core->inbound_transfers.erase(id);
      entry->flow->stop_reason.store(reason);
      entry->chunk_tx.send(ChunkMessage{ChunkMessage::Kind::stop, {}});
    };
  };
  const std::vector<Case> cases = {
      // Data queued before an abort or the end is still handed out; a stop reason goes first.
      {"abort", [](SessionHarness& h, std::uint32_t id) { h.text(R"({"t":"abort","id":)" + std::to_string(id) + "}"); },
       {"read 3", aborted, aborted}},
      {"end", [](SessionHarness& h, std::uint32_t id) { h.text(R"({"t":"end","id":)" + std::to_string(id) + "}"); },
       {"read 3", "read 0", aborted}},
      {"entry removed", [](SessionHarness& h, std::uint32_t id) {
         std::lock_guard lock(h.core->inbound_transfers_mu);
         h.core->inbound_transfers.erase(id);
       }, {"read 3", aborted, aborted}},
      {"paused", stop_with(hand::STOP_PAUSED), {paused, paused}},
      {"too fast", stop_with(hand::STOP_TOO_FAST), {too_fast, too_fast}},
      {"stop without reason", stop_with(hand::STOP_NONE), {"read 3", aborted, aborted}},
      {"replaced", [](SessionHarness& h, std::uint32_t id) {
         (void)hand::open_inbound_transfer(*h.core, h.session.sender, id);
       }, {"read 3", aborted}},
  };
  std::uint32_t id = 100;
  for (const auto& c : cases) {
    ++id;
    ChunkReader reader = hand::open_inbound_transfer(*h.core, h.session.sender, id);
    h.binary(frame(1, id, 3));
    c.act(h, id);
    std::vector<char> buf(16);
    for (const auto& want : c.reads) EXPECT_EQ(error_of(reader.read(buf)), want) << c.name;
  }
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(InboundFlowTest, TransferOpenedWhilePausedFailsAtItsFirstRead) {
  h.core->paused.store(true);
  ChunkReader reader = hand::open_inbound_transfer(*h.core, h.session.sender, 5);
  h.binary(frame(1, 5, 10));
  std::vector<char> buf(16);
  EXPECT_EQ(error_of(reader.read(buf)), "用户在「Tembrel助手」里暂停了,传输已中止 [io]");
}

// A transfer whose call came in a session that has ended meanwhile gets no data and no "end"
// from anybody: it must fail at once instead of waiting for ever.
TEST_F(InboundFlowTest, TransferOfAnEndedSessionIsAbortedNotLeftWaiting) {
  auto ended = hand::make_outbound_queue();
  ended.second.close();
  auto result = std::async(std::launch::async, [&] {
    ChunkReader reader = hand::open_inbound_transfer(*h.core, ended.first, 12);
    std::vector<char> buf(16);
    return error_of(reader.read(buf));
  });
  ASSERT_EQ(result.wait_for(hand::test::HANG_GUARD), std::future_status::ready) << "the reader is waiting";
  EXPECT_EQ(result.get(), "传输被中止 [io]");
  EXPECT_FALSE(has_entry(12));
}

// A server that obeys the flow messages: it stops sending after "pause" until "resume". If a
// "resume" ever reached it before the "pause" it answers, or a "pause" were left standing after
// the reader had drained everything, this would stall.
TEST_F(InboundFlowTest, PauseAndResumeStayInOrderUnderLoad) {
  constexpr std::uint32_t id = 21;
  const std::vector<std::size_t> sizes = {9 * MiB, 512 * 1024, 3 * MiB, 8 * MiB + 1, MiB, 2 * MiB, 64 * 1024,
                                          12 * MiB, 7 * MiB, 5 * MiB, 0, 2 * MiB - 1};
  std::vector<std::string> frames;
  for (std::size_t n : sizes) frames.push_back(frame(1, id, n, static_cast<char>('a' + frames.size())));
  constexpr int ROUNDS = 120;
  std::uint64_t total = 0;
  int big_frames = 0;
  for (int k = 0; k < ROUNDS; ++k) {
    total += sizes[k % sizes.size()];
    if (sizes[k % sizes.size()] > 8 * MiB) ++big_frames;
  }

  ChunkReader reader = hand::open_inbound_transfer(*h.core, h.session.sender, id);
  hand::Outcome<std::size_t> last = std::size_t{0};
  std::atomic<std::uint64_t> got{0};
  std::thread slow_reader([&] {
    std::vector<char> buf(256 * 1024);
    for (int i = 0;; ++i) {
      last = reader.read(buf);
      const auto* n = std::get_if<std::size_t>(&last);
      if (n == nullptr || *n == 0) return;
      got += *n;
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  auto server = [&]() -> hand::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> heard;
    bool paused = false;
    auto hear = [&](const hand::OutboundMessage& m) {
      heard.push_back(m.data);
      paused = m.data == pause_text(id);
    };
    for (int k = 0; k < ROUNDS; ++k) {
      co_await hand::handle_binary_frame(h.session, frames[k % frames.size()]);
      const std::string mark = "\x7fmark " + std::to_string(k);
      hand::OutboundMessage marker{hand::OutboundMessage::Kind::binary, mark};
      co_await h.session.sender.send(std::move(marker));
      for (;;) {
        auto m = co_await h.rx.recv();
        if (!m) co_return heard;
        if (m->data == mark) break;
        hear(*m);
      }
      while (paused) {
        auto m = co_await h.rx.recv();
        if (!m) co_return heard;
        hear(*m);
      }
    }
    const std::string end = R"({"t":"end","id":21})";
    co_await hand::handle_text_message(h.session, end);
    co_return heard;
  };
  auto fut = hand::asio::co_spawn(h.runtime.executor(), server(), hand::asio::use_future);
  // A stall is no progress for the guard's time: a loaded machine is only slower.
  bool finished = false;
  std::uint64_t seen = 0;
  auto moved_at = std::chrono::steady_clock::now();
  while (!(finished = fut.wait_for(std::chrono::seconds(1)) == std::future_status::ready)) {
    const auto now = std::chrono::steady_clock::now();
    if (got.load() != seen) {
      seen = got.load();
      moved_at = now;
    } else if (now - moved_at > hand::test::HANG_GUARD) {
      break;
    }
  }
  if (!finished) {
    ADD_FAILURE() << "stalled: backlog " << reader.flow()->backlog.load() << ", throttled "
                  << reader.flow()->throttled.load();
    hand::handle_transfer_end(h.session, id);  // let the reader go
  }
  slow_reader.join();
  ASSERT_TRUE(finished);
  const auto heard = fut.get();

  EXPECT_EQ(std::get<std::size_t>(last), 0u) << error_of(last);
  EXPECT_EQ(got.load(), total);
  EXPECT_EQ(reader.flow()->backlog.load(), 0u);
  EXPECT_FALSE(reader.flow()->throttled.load());
  ASSERT_GE(heard.size(), static_cast<std::size_t>(2 * big_frames));
  ASSERT_EQ(heard.size() % 2, 0u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    ASSERT_EQ(heard[i], i % 2 == 0 ? pause_text(id) : resume_text(id)) << "message " << i;
  }
}

// Over a real session: the frame goes over the WebSocket, "pause" and "resume" come back on it.
TEST(InboundThroughSession, ALargeFrameIsPausedAndTheReaderResumesIt) {
  hand::test::FakeTunnelServer server;
  hand::test::AgentEnv env;
  auto session = hand::test::spawn(env.rt, hand::run_tunnel_session(env.core, server.server_url(), hand::test::TEST_TOKEN));
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(hand::test::eventually([&] { return hand::outbound_sender(*env.core).has_value(); }));
  ChunkReader reader = hand::open_inbound_transfer(*env.core, *hand::outbound_sender(*env.core), 42);

  std::string received;
  hand::Outcome<std::size_t> last = std::size_t{0};
  std::thread t([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      last = reader.read(buf);
      const auto* n = std::get_if<std::size_t>(&last);
      if (n == nullptr || *n == 0) return;
      received.append(buf.data(), *n);
    }
  });
  conn->send_binary(frame(1, 42, 9 * MiB, 'q'));
  const auto resume = conn->wait_for_type("resume");
  conn->send_text(R"({"t":"end","id":42})");
  t.join();
  ASSERT_TRUE(resume);
  EXPECT_EQ(std::get<std::size_t>(last), 0u) << error_of(last);
  EXPECT_TRUE(received == std::string(9 * MiB, 'q'));

  std::vector<std::string> flow;
  for (const auto& m : conn->messages()) {
    if (m.type() == "pause" || m.type() == "resume") flow.push_back(m.data);
  }
  EXPECT_EQ(flow, (std::vector<std::string>{pause_text(42), resume_text(42)}));

  env.core->session_restart.wake_all();
  EXPECT_TRUE(hand::test::ready_within(session, hand::test::HANG_GUARD));
}

}  // namespace
