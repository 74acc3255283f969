#pragma once
// Terminals end to end: the fake server's calls through the real tunnel and executor to a
// real bash on a real pseudo-terminal, in a work folder and a home without rc files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sessions/job.h"
#include "ops/session_registry.h"
#include "jobs/stop_all.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/watch_starts.h"
#include "sessions/terminal.h"
#include "tunnel/run_loop.h"

namespace hand::test {

class TerminalFixture : public ::testing::Test {
 protected:
  TerminalFixture() { std::filesystem::create_directories(work()); }
  // Every terminal is closed and its threads have ended, every command stopped, before the
  // agent goes.
  ~TerminalFixture() override {
    if (!env_) return;
    std::vector<std::shared_ptr<Terminal>> terms;
    {
      std::lock_guard lock(env_->core->terms_mu);
      for (const auto& [sid, t] : env_->core->terms) terms.push_back(t);
    }
    for (const auto& t : terms) close_session(*env_->core, t->sid);
    for (const auto& t : terms) EXPECT_TRUE(eventually([&] { return t.use_count() == 1; }));
    for (const auto& j : stop_all_jobs(env_->core)) {
      eventually([&] { return !job_is_running(*j); });
    }
  }
  std::filesystem::path work() const { return root_.path(); }

  // The agent online with the fake server; `before_connect` may prepare the core.
  std::shared_ptr<FakeConnection> connect_agent(CommandPolicy policy, const std::function<void(Core&)>& before_connect = {}) {
    env_ = std::make_unique<AgentEnv>([&](Config& c) {
      c.server = server.server_url();
      c.device_id = "dev-1";
      c.roots = {Root{work().string(), true}};
      c.commands = policy;
    });
    if (before_connect) before_connect(env_->core);
    spawn(env_->rt, run_connection_loop(env_->core));
    conn_ = server.wait_for_connection();
    EXPECT_TRUE(conn_);
    if (!conn_) return nullptr;
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<StatusOnline>(status_snapshot(*core())); }));
    return conn_;
  }
  Core core() { return env_->core; }

  // Sends a call and returns at once; its result comes later (`result_of`).
  std::uint32_t call_later(const std::string& op, Json args, const std::string& by = "agent") {
    const std::uint32_t id = ++next_id_;
    conn_->send_json(Json{{"t", "call"}, {"id", id}, {"op", op}, {"by", by}, {"args", std::move(args)}});
    return id;
  }
  Json result_of(std::uint32_t id) {
    auto r = conn_->wait_for_message(
        [&](const ReceivedMessage& m) { return m.type() == "result" && m.json()["id"] == id; }, PATIENCE);
    EXPECT_TRUE(r) << id;
    return r ? r->json() : Json();
  }
  Json call(const std::string& op, Json args, const std::string& by = "agent") {
    return result_of(call_later(op, std::move(args), by));
  }
  // A new terminal; its sid.
  std::uint32_t open(Json args = Json::object(), const std::string& by = "agent") {
    const Json r = call("term_open", std::move(args), by);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["ok"] == true ? r["data"]["sid"].get<std::uint32_t>() : 0;
  }
  std::shared_ptr<Terminal> terminal(std::uint32_t sid) {
    auto found = get_terminal(*core(), sid);
    return std::get<std::shared_ptr<Terminal>>(found);
  }
  // Reads with a wait until the output, after what `all` already holds, has `marker`; all of it.
  std::string read_until(std::uint32_t sid, const std::string& marker, std::string all = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (all.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
      const Json r = call("term_read", {{"sid", sid}, {"wait", 2}});
      all += r["data"]["output"].get<std::string>();
    }
    return all;
  }
  // The payloads of the kind 2 frames of `sid` that `conn` (else the current connection) got.
  std::vector<std::string> frames(std::uint32_t sid, const std::shared_ptr<FakeConnection>& conn = nullptr) {
    return screen_frames((conn ? conn : conn_)->messages(), sid);
  }

  static constexpr std::chrono::seconds PATIENCE{90};

  TempFolder root_{"terminal_work"};
  TempFolder home_{"terminal_home"};
  // A home without rc files: the shell starts the same everywhere.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  FakeTunnelServer server;
  std::unique_ptr<AgentEnv> env_;
  std::shared_ptr<FakeConnection> conn_;
  std::uint32_t next_id_ = 0;
};

}  // namespace hand::test
