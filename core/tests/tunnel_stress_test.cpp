// The session against servers that push it hard: steady small messages, a flood of calls
// read back slowly, and a large reply on a slow link that is still read.
#include "tunnel/session.h"

#include <malloc.h>

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"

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

constexpr auto PATIENCE = 60s;

// Bytes of heap in use now (what the program holds, not what the allocator keeps around).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::future<SessionEnd> start_session(AgentEnv& env, const std::string& server) {
  return test::spawn(env.rt, run_tunnel_session(env.core, server, TEST_TOKEN));
}

bool is_online(CoreState& core) { return std::holds_alternative<StatusOnline>(status_snapshot(core)); }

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
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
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
  ScopedTimingScale scale(0.05);  // write deadline 1.5 s, silence limit 4.5 s
  FakeTunnelServer server({.keep_binary_data = false});
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::read_rate(1024 * 1024)));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
  auto conn = server.wait_for_connection();
  auto sender = outbound_sender(*env.core);
  ASSERT_TRUE(sender);
  const std::size_t size = 8u * 1024 * 1024;
  ASSERT_TRUE(sender->blocking_send(binary_frame(1, 7, std::string(size, 'x'))));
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

}  // namespace
}  // namespace hand
