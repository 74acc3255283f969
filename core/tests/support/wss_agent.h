#pragma once
// For benchmarks: the agent online over wss with the fake server, a real tunnel session
// against a server certificate of the trusted test CA, the agent in "full" mode.
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/test_ca.h"
#include "tunnel/session.h"

namespace hand::test {

struct WssAgent {
  // `tweak` adjusts the agent's settings further.
  explicit WssAgent(FakeTunnelServer::Options options, const std::function<void(Config&)>& tweak = {})
      : server(with_tls(std::move(options))),
        url("https://localhost:" + std::to_string(server.port())),
        env([&](Config& c) {
          c.server = url;
          c.mode = Mode::full;
          if (tweak) tweak(c);
        }) {}

  // Starts the session; false (with a line on stderr) when the agent is not online in 30 s.
  bool start() {
    // On a strand of its own, as the connection loop runs it.
    session = spawn(env.rt, on_own_strand(run_tunnel_session(env.core, url, TEST_TOKEN)));
    if (!eventually([&] { return std::holds_alternative<StatusOnline>(status_snapshot(*env.core)); }, 30s)) {
      std::fprintf(stderr, "the agent did not come online\n");
      return false;
    }
    conn = server.wait_for_connection(0);
    return conn != nullptr;
  }

  // Ends the session and waits for it.
  void stop() {
    env.core->session_restart.wake_all();
    if (session.valid()) session.wait();
  }

  FakeTunnelServer server;
  std::string url;
  AgentEnv env;
  std::future<SessionEnd> session;
  std::shared_ptr<FakeConnection> conn;

 private:
  static FakeTunnelServer::Options with_tls(FakeTunnelServer::Options o) {
    o.tls = true;
    (void)trusted_test_ca();
    return o;
  }
};

}  // namespace hand::test
