#pragma once
// An agent for tunnel tests: a runtime, a data folder with a real "config.json", and the
// core built from it; plus the timing scale of the test, and ways to wait for the agent.
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "state/config.h"
#include "state/events.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "state/status_log.h"
#include "tunnel/session.h"
#include "support/agent_threads.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"
#include "util/clock.h"

namespace hand::test {

using namespace std::chrono_literals;

inline constexpr const char* TEST_TOKEN = "tok-secret-4f1c";

// Sets the timing scale for the test and puts 1 back afterwards.
class ScopedTimingScale {
 public:
  explicit ScopedTimingScale(double factor) { set_timing_scale(factor); }
  void set(double factor) { set_timing_scale(factor); }
  ~ScopedTimingScale() { set_timing_scale(1.0); }
  ScopedTimingScale(const ScopedTimingScale&) = delete;
  ScopedTimingScale& operator=(const ScopedTimingScale&) = delete;
};

struct AgentEnv {
  // `tweak` adjusts the settings saved before the core is built (server, token, ...).
  explicit AgentEnv(const std::function<void(Config&)>& tweak = {}) {
    Config c = default_config();
    c.device_name = "Test PC";
    c.account = "me@example.com";
    c.machine_id = "0123456789abcdef0123456789abcdef";
    c.token = TEST_TOKEN;
    if (tweak) tweak(c);
    if (auto err = save_config(dir.path(), c)) throw std::runtime_error("cannot save config.json: " + err->message);
    core = init_core_state(dir.path());
  }

  // The runtime stops and every thread of the agent has ended before the test goes on (it
  // may put the environment back next).
  ~AgentEnv() {
    rt.shutdown();
    EXPECT_TRUE(agent_threads_gone()) << "an agent thread outlived its test";
  }
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

  std::filesystem::path file(const char* name) const { return dir.path() / name; }

  TempFolder dir{"tunnel_test"};
  Runtime rt{3};
  Core core;
};

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds timeout) {
  return f.wait_for(timeout) == std::future_status::ready;
}

// Polls `done` until it holds or the time runs out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

inline bool is_online(CoreState& core) { return std::holds_alternative<StatusOnline>(status_snapshot(core)); }

// Waits until the agent is online. A session that ends first fails at once, with its end,
// and `session` then holds the same end.
inline testing::AssertionResult goes_online(AgentEnv& env, std::future<SessionEnd>& session) {
  const bool settled =
      eventually([&] { return is_online(*env.core) || session.wait_for(0s) == std::future_status::ready; });
  if (is_online(*env.core)) return testing::AssertionSuccess();
  if (!settled) return testing::AssertionFailure() << "not online, and the session still runs";
  const SessionEnd end = session.get();
  std::promise<SessionEnd> same;
  same.set_value(end);
  session = same.get_future();
  return testing::AssertionFailure() << "the session ended before it was online: " << end.text;
}

// A tunnel session of the agent with `server`, running on the agent's runtime.
inline std::future<SessionEnd> start_session(AgentEnv& env, const std::string& server, std::string token = TEST_TOKEN) {
  return spawn(env.rt, run_tunnel_session(env.core, server, std::move(token)));
}

// Every status published since the receiver subscribed, in order (without waiting).
inline std::vector<Status> published_statuses(Broadcast<HandEvent>::Receiver& rx) {
  std::vector<Status> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.kind != Broadcast<HandEvent>::Received::Kind::value) {
      if (r.kind == Broadcast<HandEvent>::Received::Kind::lagged) continue;
      return out;
    }
    if (auto* s = std::get_if<EvStatus>(&*r.value)) out.push_back(s->status);
  }
}

}  // namespace hand::test
