#pragma once
// A real tunnel session of the agent with the fake server: started on the agent's runtime,
// past its "hello", and ended at the close.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "runtime/op_slots.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/session_harness.h"
#include "tunnel/session.h"

namespace hand::test {

struct LiveSession {
  // Call from SetUp: fails the test when the connection or its "hello" never comes.
  void start(AgentEnv& env) {
    core = env.core;
    // On a strand of its own, as the connection loop runs it.
    session = spawn(env.rt, on_own_strand(run_tunnel_session(env.core, server.server_url(), TEST_TOKEN)));
    conn = server.wait_for_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("hello"));
  }
  // Call from TearDown: the session ends and every slot is back.
  void stop() {
    if (core) core->session_restart.wake_all();
    if (session.valid()) {
      EXPECT_TRUE(ready_within(session, HANG_GUARD));
    }
    // A call whose reply the test has already read may still be on its way out of its task:
    // its slot comes back then, not before.
    EXPECT_TRUE(eventually([] { return free_op_slots() == MAX_CONCURRENT_OPS; }, 10s)) << free_op_slots();
  }

  FakeTunnelServer server;
  Core core;
  std::future<SessionEnd> session;
  std::shared_ptr<FakeConnection> conn;
};

}  // namespace hand::test
