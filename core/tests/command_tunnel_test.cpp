// Commands end to end: calls from the fake server through the real tunnel, executor and bash.
#include <gtest/gtest.h>

#include <fstream>

#include "sessions/job.h"
#include "sessions/process.h"
#include "ops/session_registry.h"
#include "jobs/stop_all.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/watch_starts.h"
#include "tunnel/run_loop.h"
#include "vt/escape_remover.h"

namespace {

using hand::Json;
using namespace hand::test;
using namespace std::chrono_literals;

class CommandTunnelTest : public ::testing::Test {
 protected:
  CommandTunnelTest() {
    std::filesystem::create_directories(work());
  }
  ~CommandTunnelTest() override {
    for (auto& env : envs_) {
      for (const auto& j : hand::stop_all_jobs(env->core)) {
        eventually([&] { return !hand::job_is_running(*j); });
      }
    }
  }
  std::filesystem::path work() const { return root_.path(); }
  // An agent whose data folder is `data` (a fresh one when empty), connected to the server.
  std::shared_ptr<FakeConnection> start_agent(const std::filesystem::path& data = {}) {
    auto env = std::make_unique<AgentEnv>([&](hand::Config& c) {
      c.server = server.server_url();
      c.device_id = "dev-1";
      c.roots = {hand::Root{work().string(), true}};
      c.commands = hand::CommandPolicy::auto_run;
    });
    if (!data.empty()) env->core = hand::init_core_state(data);
    spawn(env->rt, hand::run_connection_loop(env->core));
    hand::Core core = env->core;
    envs_.push_back(std::move(env));
    auto conn = server.wait_for_connection(envs_.size() - 1);
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<hand::StatusOnline>(hand::status_snapshot(*core)); }));
    return conn;
  }
  AgentEnv& env(std::size_t i = 0) { return *envs_.at(i); }
  static Json call(std::uint32_t id, const std::string& op, Json args) {
    return Json{{"t", "call"}, {"id", id}, {"op", op}, {"by", "agent"}, {"args", std::move(args)}};
  }
  static std::optional<ReceivedMessage> result(const FakeConnection& conn, std::uint32_t id) {
    return conn.wait_for_message([&](const ReceivedMessage& m) { return m.type() == "result" && m.json()["id"] == id; },
                                 30s);
  }
  static std::vector<ReceivedMessage> frames(const FakeConnection& conn, std::uint32_t sid) {
    std::vector<ReceivedMessage> out;
    for (auto& m : conn.messages()) {
      if (m.screen_sid() == sid) out.push_back(m);
    }
    return out;
  }
  FakeTunnelServer server;
  TempFolder root_{"command_work"};
  std::vector<std::unique_ptr<AgentEnv>> envs_;
};

TEST_F(CommandTunnelTest, ForegroundAndBackgroundRunsAndTheJobOperation) {
  auto conn = start_agent();
  ASSERT_TRUE(conn);
  conn->send_json(call(1, "run", {{"command", "printf '%s\\n' 你好; exit 4"}}));
  auto r1 = result(*conn, 1);
  ASSERT_TRUE(r1);
  Json data = r1->json()["data"];
  EXPECT_EQ(r1->json()["ok"], true);
  EXPECT_EQ(data["stdout"], "你好\n");
  EXPECT_EQ(data["exit_code"], 4);
  EXPECT_EQ(data["status"], "done");
  EXPECT_EQ(data["sandbox"], false);
  EXPECT_EQ(data["cwd"], work().string());
  // The reply's bytes: sorted keys, compact.
  EXPECT_TRUE(r1->data.starts_with(R"({"data":{"background":false,"command":"printf '%s\\n' 你好; exit 4","cwd":)"))
      << r1->data;

  conn->send_json(call(2, "run", {{"command", "sleep 0.4; echo late"}, {"background", true}}));
  auto r2 = result(*conn, 2);
  ASSERT_TRUE(r2);
  const Json bg = r2->json()["data"];
  EXPECT_EQ(bg["status"], "running");
  const std::string key = bg["job"];
  EXPECT_EQ(bg["sid"], 2);

  conn->send_json(call(3, "job", {{"action", "list"}}));
  auto r3 = result(*conn, 3);
  ASSERT_TRUE(r3);
  ASSERT_EQ(r3->json()["data"]["jobs"].size(), 2u);
  EXPECT_EQ(r3->json()["data"]["jobs"][1]["job"], key);

  // Read with a wait: the job ends within it. (Its end report drains the unread output too,
  // so only the whole output is certain here.)
  conn->send_json(call(4, "job", {{"job", key}, {"wait", 20}}));
  auto r4 = result(*conn, 4);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->json()["data"]["status"], "done");
  EXPECT_EQ(r4->json()["data"]["stdout"], "late\n");
  conn->send_json(call(5, "job", {{"job", "+2"}}));
  auto r5 = result(*conn, 5);
  ASSERT_TRUE(r5);
  EXPECT_EQ(r5->json()["data"]["new_output"], "");
  EXPECT_EQ(r5->json()["data"]["stdout"], "late\n") << r5->data;

  // The end report reaches the server and stays in the outbox until acknowledged.
  auto done = conn->wait_for_type("job_done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->json()["event"]["job"], key);
  EXPECT_EQ(done->json()["event"]["device_id"], "dev-1");
  EXPECT_EQ(done->json()["event"]["stdout_tail"], "late\n");
  {
    std::lock_guard lock(env().core->outbox_mu);
    EXPECT_EQ(env().core->outbox.size(), 1u);
  }
  conn->send_json(Json{{"t", "job_ack"}, {"job", key}});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(env().core->outbox_mu);
    return env().core->outbox.empty();
  }));

  // Unknown jobs and term_close of a job.
  conn->send_json(call(6, "job", {{"job", "-2"}}));
  auto r6 = result(*conn, 6);
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->data,
            R"x({"code":"not_found","error":"没有这个命令(结束超过 10 分钟的会被清掉;后台命令的结果已经通知过你)","id":6,"ok":false,"t":"result"})x");
  conn->send_json(call(7, "term_close", {{"sid", 2}}));
  auto r7 = result(*conn, 7);
  ASSERT_TRUE(r7);
  EXPECT_EQ(r7->data, R"({"data":{"stopped":2},"id":7,"ok":true,"t":"result"})");
  conn->send_json(call(8, "term_close", Json::object()));
  auto r8 = result(*conn, 8);
  ASSERT_TRUE(r8);
  EXPECT_EQ(r8->json()["error"], "没有 0 号终端(可能已经关掉了)");
}

TEST_F(CommandTunnelTest, WatchingACommandSendsItsSnapshotThenLiveFramesAndItsEnd) {
  auto conn = start_agent();
  ASSERT_TRUE(conn);
  conn->send_json(call(1, "run", {{"command", "echo before\nsleep 0.5; echo after >&2; sleep 0.3"}, {"background", true}}));
  auto r = result(*conn, 1);
  ASSERT_TRUE(r);
  const std::uint32_t sid = r->json()["data"]["sid"];
  ASSERT_TRUE(eventually([&] {
    auto job = hand::get_job(*env().core, sid);
    return job && hand::job_screen_snapshot(*job).find("before") != std::string::npos;
  }));
  conn->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(conn->wait_for_type("term_exit"));
  const auto f = frames(*conn, sid);
  ASSERT_GE(f.size(), 3u);
  const std::string snap = f[0].data.substr(5);
  EXPECT_EQ(snap, "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ echo before\r\nsleep 0.5; echo after >&2; sleep 0.3\x1b[0m\r\nbefore\r\n");
  EXPECT_EQ(f[1].data.substr(5), "\x1b[31mafter\r\n\x1b[0m");
  EXPECT_TRUE(f.back().data.substr(5).starts_with("\r\n\x1b[90m[命令已结束,退出码 0 · 用时 ")) << f.back().data;
  auto exit = conn->wait_for_type("term_exit");
  EXPECT_EQ(exit->data, R"({"code":0,"sid":)" + std::to_string(sid) + R"(,"t":"term_exit"})");

  // A watch of an ended command: its whole screen, then term_exit at once.
  const std::size_t frames_before = frames(*conn, sid).size();
  auto term_exits = [&] {
    std::size_t n = 0;
    for (const auto& m : conn->messages()) n += m.type() == "term_exit";
    return n;
  };
  conn->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return term_exits() == 2; }, 20s));
  const auto again = frames(*conn, sid);
  ASSERT_EQ(again.size(), frames_before + 1);
  EXPECT_TRUE(again.back().data.substr(5).starts_with(snap));
  EXPECT_NE(again.back().data.find("[命令已结束,退出码 0"), std::string::npos);
}

TEST_F(CommandTunnelTest, ABackgroundCommandCutOffByAnExitIsReportedLostAtTheNextStart) {
  auto conn = start_agent();
  ASSERT_TRUE(conn);
  conn->send_json(call(1, "run", {{"command", "sleep 60"}, {"background", true}}));
  auto r = result(*conn, 1);
  ASSERT_TRUE(r);
  const std::string key = r->json()["data"]["job"];
  const std::string at = key.substr(key.find('-') + 1);
  const auto file = env().core->data_dir / hand::JOBS_RUNNING_FILE;
  // The record names the shell's process by its pid and start time, so that a later start can
  // tell it from a stranger that reuses the pid.
  const auto recorded = hand::Json::parse(read_bytes(file).value_or("{}"));
  ASSERT_TRUE(recorded.contains(key) && recorded[key].contains("pid"));
  const int pid = recorded[key]["pid"].get<int>();
  const auto started = hand::process_start_time(pid);
  ASSERT_TRUE(started);
  EXPECT_EQ(read_bytes(file).value_or(""), R"({")" + key + R"(":{"at":)" + at + R"(,"command":"sleep 60","pid":)" +
                                               std::to_string(pid) + R"(,"pid_start":)" + std::to_string(*started) + "}}");

  // The next run of the agent over the same data folder (the first one never got to report).
  const std::string saved = read_bytes(file).value_or("");
  TempFolder next{"next_run"};
  std::filesystem::copy(env().core->data_dir, next.path() / "data", std::filesystem::copy_options::recursive);
  write_bytes(next.path() / "data" / hand::JOBS_RUNNING_FILE, saved);
  auto conn2 = start_agent(next.path() / "data");
  ASSERT_TRUE(conn2);
  auto lost = conn2->wait_for_type("job_done");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->json()["event"]["job"], key);
  EXPECT_EQ(lost->json()["event"]["status"], "lost");
  EXPECT_EQ(lost->json()["event"]["command"], "sleep 60");
  EXPECT_FALSE(std::filesystem::exists(next.path() / "data" / hand::JOBS_RUNNING_FILE));
}

// Watches that start while a command floods both its streams: after each snapshot the live
// frames carry exactly the output the snapshot does not hold, in the order the screen took it.
// Every write is 256 lines of 16 bytes, so each read of a pipe holds whole lines and the two
// streams can only meet between lines.
TEST_F(CommandTunnelTest, WatchesStartedWhileACommandFloodsBothStreamsSeeEveryLineOnceAfterTheirSnapshot) {
  auto conn = start_agent();
  ASSERT_TRUE(conn);
  const std::filesystem::path stop = work() / "stop";
  std::ofstream(work() / "flow.py") << "import os, sys\n"
                                       "i = 0\n"
                                       "while not os.path.exists(sys.argv[1]):\n"
                                       "    for fd, tag in ((1, b'o'), (2, b'e')):\n"
                                       "        os.write(fd, b''.join(tag + b'%014d\\n' % n for n in range(i + 1, i + 257)))\n"
                                       "    i += 256\n";
  const std::string command = "python3 '" + (work() / "flow.py").string() + "' '" + stop.string() + "'";
  conn->send_json(call(1, "run", {{"command", command}, {"background", true}}));
  auto r = result(*conn, 1);
  ASSERT_TRUE(r);
  const std::uint32_t sid = r->json()["data"]["sid"];
  auto job = hand::get_job(*env().core, sid);
  ASSERT_TRUE(job);
  ASSERT_TRUE(eventually([&] { return hand::job_screen_snapshot(*job).find("e00000000000512") != std::string::npos; }));

  const auto watches = watch_again_and_again(*conn, sid, 40);
  std::ofstream(stop) << "";
  ASSERT_TRUE(eventually([&] { return !hand::job_is_running(*job); }));

  int snapshots = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const auto seen = from_snapshot(watches[i]);
    if (!seen) continue;
    ++snapshots;
    std::string text;
    for (const auto& f : *seen) text += f;
    text = hand::vt::remove_escapes(text);
    std::erase(text, '\r');
    for (const char* stream : {"o", "e"}) {
      std::size_t numbered = 0;
      EXPECT_EQ(numbering_fault(text, stream, &numbered), "") << "watch " << i;
      EXPECT_GT(numbered, 0u) << "watch " << i << " " << stream;
    }
  }
  EXPECT_GT(snapshots, 0);
}

}  // namespace
