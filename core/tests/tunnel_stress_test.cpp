// The session against servers that push it hard: steady small messages, a flood of calls
// read back slowly, and a large reply on a slow link that is still read.
#include "tunnel/session.h"

#include <malloc.h>

#include <filesystem>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "ops/read_file.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/temp_folder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::AgentEnv;
using test::ConnectionScript;
using test::FakeTunnelServer;
using test::ReceivedMessage;
using test::ScopedTimingScale;
using test::ServerAction;
using test::TEST_TOKEN;
namespace fs = std::filesystem;

using test::PATIENCE;
using test::is_online;
using test::start_session;

// Bytes of heap in use now (what the program holds, not what the allocator keeps around).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}


// Every race of the session's waits meets messages arriving on other threads all the time:
// 500 small messages a second for 30 s.
TEST(TunnelStress, SteadySmallMessagesForThirtySeconds) {
  FakeTunnelServer server;
  server.set_default_script(
      ConnectionScript::hello_ok().then(ServerAction::repeat_text(R"({"t":"ping"})", 30s, 2ms)).then(
          ServerAction::json(Json{{"t", "notify"}, {"title", "done"}})));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  auto rx = env.core->events.subscribe();
  ASSERT_TRUE(conn->wait_for_message([](const ReceivedMessage& m) { return m.type() == "pong"; }));
  // The notify behind the pings shows that every one of them was handled.
  bool notified = false;
  const auto until = std::chrono::steady_clock::now() + 30s + PATIENCE;
  while (!notified && std::chrono::steady_clock::now() < until) {
    auto r = rx.try_recv();
    if (r.kind == Broadcast<HandEvent>::Received::Kind::value) {
      notified = std::holds_alternative<EvNotify>(*r.value);
    } else if (r.kind != Broadcast<HandEvent>::Received::Kind::lagged) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(notified) << conn->repeated() << " pings, " << conn->messages().size() << " messages";
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "the session ended";
  EXPECT_TRUE(is_online(*env.core));
  env.core->session_restart.wake_all();
  ASSERT_TRUE(test::ready_within(session, PATIENCE));
  EXPECT_EQ(session.get().kind, SessionEnd::Kind::restart);
  EXPECT_GT(conn->repeated(), 1000u);
}

// Calls flood in while the server reads the replies at 200 kB/s: every call holds its slot
// until its reply is queued, so the agent stops reading instead of piling up replies.
TEST(TunnelStress, FloodOfCallsAgainstASlowReaderKeepsMemoryBounded) {
  constexpr std::size_t BOUND = 96u * 1024 * 1024;
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_ok()
                                .then(ServerAction::read_rate(200 * 1024))
                                .then(ServerAction::repeat_text(R"({"t":"call","id":1,"op":"x"})", 600s)));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  auto conn = server.wait_for_connection();
  const std::size_t before = heap_in_use();
  std::size_t most = before;
  // Long enough for a few hundred thousand calls to arrive if the agent kept reading.
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until && most - before <= BOUND) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, heap_in_use());
  }
  EXPECT_LE(most - before, BOUND) << "after " << conn->repeated() << " calls";
  EXPECT_EQ(session.wait_for(0s), std::future_status::timeout) << "the session ended";
}

// An 8 MiB message on a link read at 1 MB/s takes many times the write deadline, yet leaves
// whole: only a write that makes no progress for the deadline ends the session.
TEST(TunnelStress, SlowLinkThatIsReadKeepsALargeMessageGoing) {
  // The handshake at its full limits, which a loaded machine can't miss; once online, the
  // write deadline is 3 s and the silence limit 9 s.
  ScopedTimingScale scale(1.0);
  FakeTunnelServer server({.keep_binary_data = false});
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::read_rate(1024 * 1024)));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  scale.set(0.1);
  auto conn = server.wait_for_connection();
  auto sender = outbound_sender(*env.core);
  ASSERT_TRUE(sender);
  const std::size_t size = 8u * 1024 * 1024;
  ASSERT_TRUE(sender->blocking_send(binary_frame(1, 7, std::string(size, 'x'))))
      << "the session ended: " << (session.wait_for(PATIENCE) == std::future_status::ready ? session.get().text : "");
  sender.reset();
  // The server keeps talking, so that only the write could end the session.
  std::optional<ReceivedMessage> got;
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (!got && std::chrono::steady_clock::now() < until &&
         session.wait_for(0s) == std::future_status::timeout) {
    conn->act(ServerAction::pong());
    got = conn->wait_for_message([&](const ReceivedMessage& m) { return m.size == size + 5; }, 300ms);
  }
  EXPECT_TRUE(got) << "the message did not arrive whole";
  ASSERT_EQ(session.wait_for(0s), std::future_status::timeout) << "the session ended: " << session.get().text;
  env.core->session_restart.wake_all();
  ASSERT_TRUE(test::ready_within(session, PATIENCE));
  EXPECT_EQ(session.get().kind, SessionEnd::Kind::restart);
}


// A poor uplink: the server reads 100 kB/s, with the agent's timings and the rate shrunk
// alike (heartbeat 1.25 s, silence limit 4.5 s, write deadline 1.5 s, 2 MB/s): the limits
// keep a margin over a loaded machine's stalls, and the link still takes many of them.
constexpr double UPLINK_SCALE = 0.05;
constexpr std::size_t UPLINK_RATE = static_cast<std::size_t>(100'000 / UPLINK_SCALE);

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

Json call(std::uint32_t id, const char* op, Json args) {
  return Json{{"t", "call"}, {"id", id}, {"op", op}, {"by", "agent"}, {"args", std::move(args)}};
}

// Told by the end of the text alone: keys are sorted, so "id" and "t" come last. Matching runs
// under the fake server's lock, which must not wait for a 6 MiB reply to be parsed.
bool is_reply(const ReceivedMessage& m, const std::string& type, std::uint32_t id) {
  if (m.kind != ReceivedMessage::Kind::text) return false;
  const std::string_view tail = std::string_view(m.data).substr(m.data.size() > 64 ? m.data.size() - 64 : 0);
  return tail.ends_with(",\"t\":\"" + type + "\"}") && tail.find("\"id\":" + std::to_string(id) + ",") != std::string_view::npos;
}

// The pull's payload: its kind 1 frames in arrival order, each checked for the call's id.
std::string pulled_bytes(const std::vector<ReceivedMessage>& messages, std::uint32_t id) {
  const std::string head = binary_frame(1, id, "").data;
  std::string out;
  for (const auto& m : messages) {
    if (m.kind == ReceivedMessage::Kind::binary && m.data.compare(0, head.size(), head) == 0) out += m.data.substr(head.size());
  }
  return out;
}

class SlowUplink : public testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(grant.path()).string(); }
  std::future<SessionEnd> start(FakeTunnelServer& server) {
    auto session = start_session(env, server.server_url());
    EXPECT_TRUE(test::goes_online(env, session));
    return session;
  }
  // Waits for the first message that matches, unless the session ends first.
  static std::optional<ReceivedMessage> wait_while_running(const test::FakeConnection& conn,
                                                           std::future<SessionEnd>& session,
                                                           std::chrono::steady_clock::time_point until,
                                                           const std::function<bool(const ReceivedMessage&)>& match) {
    while (std::chrono::steady_clock::now() < until && session.wait_for(0s) == std::future_status::timeout) {
      if (auto m = conn.wait_for_message(match, 200ms)) return m;
    }
    return std::nullopt;
  }

  ScopedTimingScale scale{UPLINK_SCALE};
  test::TempFolder grant{"uplink_grant"};
  std::string root;
  AgentEnv env{[this](Config& c) { c.roots = {{fs::canonical(grant.path()).string(), false}}; }};
};

// A large reply and a pull take the link for many silence limits; the server says nothing of
// its own, so only the answers to the agent's pings can keep the session.
TEST_F(SlowUplink, LargeReplyAndPullArriveWholeAndTheSessionStays) {
  // Every byte of the window is written as six ("\u0001"): the largest reply "read" makes.
  const std::string controls(READ_LIMIT_MAX, '\x01');
  test::write_bytes(grant / "controls.txt", controls);
  const std::string big = random_bytes(16u * 1024 * 1024);
  test::write_bytes(grant / "big.bin", big);
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::read_rate(UPLINK_RATE)));
  auto session = start(server);
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  conn->send_json(call(1, "read", Json{{"path", root + "/controls.txt"}, {"limit", 8u * 1024 * 1024}}));
  conn->send_json(call(2, "pull", Json{{"path", root + "/big.bin"}}));

  // The link's own time comes on top of the usual patience: either reply may wait behind the
  // other's bytes.
  const auto until =
      std::chrono::steady_clock::now() + PATIENCE + test::time_at_rate(big.size() + 6 * READ_LIMIT_MAX, UPLINK_RATE);
  auto read_reply =
      wait_while_running(*conn, session, until, [](const ReceivedMessage& m) { return is_reply(m, "result", 1); });
  auto end = wait_while_running(*conn, session, until, [](const ReceivedMessage& m) { return is_reply(m, "end", 2); });
  ASSERT_EQ(session.wait_for(0s), std::future_status::timeout) << "the session ended: " << session.get().text;
  // Ended here: with nothing left to write, this server's silence would end it soon.
  env.core->session_restart.wake_all();
  ASSERT_TRUE(test::ready_within(session, PATIENCE));
  EXPECT_EQ(session.get().kind, SessionEnd::Kind::restart);
  ASSERT_TRUE(read_reply) << "no reply to the read";
  ASSERT_TRUE(end) << "the pull did not finish";
  EXPECT_GT(read_reply->size, 6u * READ_LIMIT_MAX);
  const Json data = read_reply->json()["data"];
  EXPECT_EQ(data["content"], controls);
  EXPECT_EQ(data["length"], READ_LIMIT_MAX);

  const auto messages = conn->messages();
  EXPECT_EQ(pulled_bytes(messages, 2), big);
  // The readiness first, then the frames, the end after the last of them.
  std::vector<std::string> order;
  for (const auto& m : messages) {
    if (is_reply(m, "result", 2)) order.push_back("result");
    if (is_reply(m, "end", 2)) order.push_back("end");
    if (m.kind == ReceivedMessage::Kind::binary && (order.empty() || order.back() != "frames")) order.push_back("frames");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"result", "frames", "end"}));
  // Pings went out between the fragments of the long reply, not only between messages.
  const auto pings = conn->pings();
  EXPECT_TRUE(std::any_of(pings.begin(), pings.end(), [](const auto& p) { return p.inside_message; }))
      << pings.size() << " pings, none inside a message";
}

// Answers to pings come only from a server that reads: one that stops still loses the
// session, by the write deadline when a write is stuck, by the silence otherwise.
struct StopCase {
  const char* name;
  bool pulling;  // stops in the middle of a pull, else right after "hello_ok"
  const char* text;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SlowUplinkStops : public SlowUplink, public testing::WithParamInterface<StopCase> {};

TEST_P(SlowUplinkStops, ServerThatStopsReadingStillEndsTheSession) {
  const StopCase& c = GetParam();
  test::write_bytes(grant / "big.bin", random_bytes(16u * 1024 * 1024));
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::read_rate(UPLINK_RATE)));
  auto session = start(server);
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  if (c.pulling) {
    conn->send_json(call(2, "pull", Json{{"path", root + "/big.bin"}}));
    ASSERT_TRUE(conn->wait_for_count(10, PATIENCE)) << "the pull did not start";
  }
  conn->act(ServerAction::stop_reading());
  ASSERT_TRUE(test::ready_within(session, PATIENCE));
  const SessionEnd end = session.get();
  EXPECT_EQ(end.kind, SessionEnd::Kind::lost);
  EXPECT_EQ(end.text.rfind(c.text, 0), 0u) << end.text;
}

INSTANTIATE_TEST_SUITE_P(Stops, SlowUplinkStops,
                         testing::Values(StopCase{"mid_pull", true, "连接断开:write timed out"},
                                         StopCase{"idle", false, "和服务器失去联系"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hand
