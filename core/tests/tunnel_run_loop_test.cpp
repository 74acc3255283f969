// The connection run loop against the fake server: the replay of what the previous run left,
// back-off and the stable-session rule, revocation, login and logout, and the clean-up after
// every session.
#include "tunnel/run_loop.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/job.h"
#include "sessions/process.h"
#include "report/outbox.h"
#include "settings/settings.h"
#include "support/agent_env.h"
#include "support/command_fixture.h"
#include "support/fake_tunnel_server.h"
#include "sessions/terminal.h"
#include "transfer/chunks.h"
#include "net/outbound.h"
#include "util/clock.h"

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::AgentEnv;
using test::ConnectionScript;
using test::FakeTunnelServer;
using test::ScopedTimingScale;
using test::ServerAction;

void start_loop(AgentEnv& env) { test::spawn(env.rt, run_connection_loop(env.core)); }

using test::is_online;
bool is_logged_out(CoreState& core) { return std::holds_alternative<StatusLoggedOut>(status_snapshot(core)); }

Status connecting(std::uint32_t attempt, std::optional<std::string> error = std::nullopt) {
  return StatusConnecting{attempt, std::move(error)};
}

// The logout of the desktop shell: the token goes, then both signals wake.
void log_out(CoreState& core) {
  (void)apply_settings_change(core, [](Config& c) {
    c.token.reset();
    c.device_id.reset();
  });
  core.login_generation.fetch_add(1);
  core.session_restart.wake_all();
  core.login_wake.wake_all();
}

// A login that was approved: the token is stored, the status set, the loop woken.
void log_in(CoreState& core, const std::string& token) {
  (void)apply_settings_change(core, [&](Config& c) { c.token = token; });
  set_status(core, StatusConnecting{0, std::nullopt});
  core.login_wake.wake_all();
}

TEST(RunLoop, FailuresBackOffOneTwoFiveTenThirtyThirtySecondsShowingEachAttempt) {
  // Back-offs of 15.6 s in all; the 20 s connection limit becomes 4 s, which a refusal on a
  // loaded machine never reaches.
  ScopedTimingScale scale(0.2);
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::refused());
  AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  auto events = env.core->events.subscribe();
  start_loop(env);

  ASSERT_TRUE(server.wait_for_connection(6, 60s));
  std::vector<std::chrono::steady_clock::time_point> at;
  for (std::size_t i = 0; i <= 6; ++i) at.push_back(server.wait_for_connection(i)->accepted_at());
  const std::vector<std::chrono::seconds> delays{1s, 2s, 5s, 10s, 30s, 30s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_GE(at[i + 1] - at[i], scaled(delays[i])) << "wait before attempt " << i + 2;
  }

  // At start-up the status already shows connecting with attempt 0; each failure shows the
  // attempt with its error, each new try the same attempt without it.
  auto statuses = test::published_statuses(events);
  ASSERT_GE(statuses.size(), 11u);
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    const Status& failed = statuses[2 * (attempt - 1)];
    const Status& retry = statuses[2 * (attempt - 1) + 1];
    ASSERT_TRUE(std::holds_alternative<StatusConnecting>(failed));
    EXPECT_EQ(std::get<StatusConnecting>(failed).attempt, attempt);
    ASSERT_TRUE(std::get<StatusConnecting>(failed).error);
    EXPECT_EQ(std::get<StatusConnecting>(failed).error->rfind("连不上服务器:", 0), 0u);
    EXPECT_EQ(retry, connecting(attempt));
  }
}

// An upgrade answer that chooses an extension, and a certificate that names the host only in
// its CN, fail as a refused upgrade and a wrong host name do: no hello, the failure shown with
// its attempt, and the next try after the first back-off.
TEST(RunLoop, ConnectionsItMustRefuseFailAndBackOffAsARefusedUpgradeDoes) {
  ScopedTimingScale scale(0.2);
  ConnectionScript compressed = ConnectionScript::hello_ok();
  compressed.upgrade_fields = {{"Sec-WebSocket-Extensions", "permessage-deflate"}};
  FakeTunnelServer::Options wrong_name;
  wrong_name.tls = true;
  wrong_name.cert_dns_names = {"elsewhere.example"};
  FakeTunnelServer::Options cn_only;
  cn_only.tls = true;
  cn_only.cert_common_name_only = "localhost";
  struct Case {
    const char* name;
    FakeTunnelServer::Options options;
    ConnectionScript script;
    std::string says;
  } cases[] = {
      {"refused_upgrade", {}, ConnectionScript::refused(), "declined"},
      {"unoffered_extension", {}, compressed, "permessage-deflate"},
      {"wrong_host_name", wrong_name, ConnectionScript::hello_ok(), "hostname mismatch"},
      {"name_only_in_cn", cn_only, ConnectionScript::hello_ok(), "hostname mismatch"},
  };
  for (const auto& c : cases) {
    FakeTunnelServer server(c.options);
    server.set_default_script(c.script);
    const std::string url =
        c.options.tls ? "https://localhost:" + std::to_string(server.port()) : server.server_url();
    AgentEnv env([&](Config& config) { config.server = url; });
    auto events = env.core->events.subscribe();
    start_loop(env);

    ASSERT_TRUE(server.wait_for_connection(1, 60s)) << c.name;
    const auto first = server.wait_for_connection(0);
    EXPECT_GE(server.wait_for_connection(1)->accepted_at() - first->accepted_at(), scaled(1s)) << c.name;
    EXPECT_TRUE(first->messages().empty()) << c.name;
    std::optional<Status> failed;
    for (const Status& s : test::published_statuses(events)) {
      if (auto* connecting = std::get_if<StatusConnecting>(&s); connecting && connecting->error && !failed) failed = s;
    }
    ASSERT_TRUE(failed) << c.name;
    const auto& shown = std::get<StatusConnecting>(*failed);
    EXPECT_EQ(shown.attempt, 1u) << c.name;
    EXPECT_EQ(shown.error->rfind("连不上服务器:", 0), 0u) << *shown.error;
    EXPECT_NE(shown.error->find(c.says), std::string::npos) << *shown.error;
  }
}

TEST(RunLoop, ASessionOfSixtyOneSecondsOrMoreStartsTheCountAgain) {
  ScopedTimingScale scale(0.1);  // stable after 6.1 s; a silent session is lost after 10 s
  FakeTunnelServer server;
  server.script_next(ConnectionScript::refused());
  server.script_next(ConnectionScript::refused());
  server.script_next(ConnectionScript::hello_ok());  // then silent: lost after 100 s
  server.script_next(ConnectionScript::hello_ok().then(ServerAction::drop()));
  server.set_default_script(ConnectionScript::hanging());
  AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  auto events = env.core->events.subscribe();
  start_loop(env);

  ASSERT_TRUE(server.wait_for_connection(4, 60s));
  auto statuses = test::published_statuses(events);
  std::vector<Status> failures;
  for (const auto& s : statuses) {
    if (auto* c = std::get_if<StatusConnecting>(&s); c && c->error) failures.push_back(s);
  }
  ASSERT_GE(failures.size(), 4u);
  EXPECT_EQ(std::get<StatusConnecting>(failures[0]).attempt, 1u);
  EXPECT_EQ(std::get<StatusConnecting>(failures[1]).attempt, 2u);
  EXPECT_EQ(failures[2], connecting(1, "和服务器失去联系"));   // long session: counted afresh
  EXPECT_EQ(failures[3], connecting(2, "服务器断开了连接"));  // short one: the count grows
}

TEST(RunLoop, RevocationClearsTokenAndDeviceKeepsTheRestLogsItAndWaitsForALogin) {
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_err("这台电脑已被移除", "revoked"));
  AgentEnv env([&](Config& c) {
    c.server = server.server_url();
    c.device_id = "dev-1";
    c.roots = {Root{"/tmp", true}};
  });
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] { return is_logged_out(*env.core); }));

  const auto saved = parse_config(*test::read_bytes(env.file("config.json")));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->token);
  EXPECT_FALSE(saved->device_id);
  EXPECT_EQ(saved->account, "me@example.com");
  EXPECT_EQ(saved->roots, (std::vector<Root>{Root{"/tmp", true}}));
  EXPECT_EQ(saved->server, server.server_url());

  std::vector<LogEntry> log;
  {
    std::lock_guard lock(env.core->log_mu);
    log.assign(env.core->log.begin(), env.core->log.end());
  }
  const auto revoked = std::find_if(log.begin(), log.end(), [](const LogEntry& e) { return e.op == "revoked"; });
  ASSERT_NE(revoked, log.end());
  EXPECT_EQ(revoked->by, "system");
  EXPECT_EQ(revoked->summary, "这台电脑已被移除");
  EXPECT_FALSE(revoked->ok);
  EXPECT_FALSE(revoked->error);
  for (const auto& e : log) EXPECT_EQ(e.summary.find(test::TEST_TOKEN), std::string::npos);

  // No new attempt until somebody logs in.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.connection_count(), 1u);
  server.set_default_script(ConnectionScript::hello_ok());
  log_in(*env.core, "new-token");
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
  EXPECT_EQ(server.wait_for_connection(1)->wait_for_type("hello")->json()["token"], "new-token");
}

TEST(RunLoop, WithoutATokenItWaitsLoggedOutAndALoginConnectsAtOnce) {
  FakeTunnelServer server;
  AgentEnv env([&](Config& c) {
    c.server = server.server_url();
    c.token.reset();
  });
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] { return is_logged_out(*env.core); }));
  log_in(*env.core, "fresh");
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RunLoop, LogoutWhileOnlineEndsTheSessionAndLeavesTheAgentLoggedOut) {
  FakeTunnelServer server;
  AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
  log_out(*env.core);
  ASSERT_TRUE(test::eventually([&] { return is_logged_out(*env.core); }));
  auto conn = server.wait_for_connection();
  EXPECT_TRUE(conn->wait_closed());
  EXPECT_FALSE(outbound_sender(*env.core));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RunLoop, LogoutDuringABackOffEndsTheWaitAtOnce) {
  ScopedTimingScale scale(10);  // the first wait lasts 10 s
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::refused());
  AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] {
    const Status s = status_snapshot(*env.core);
    auto* c = std::get_if<StatusConnecting>(&s);
    return c && c->attempt == 1 && c->error;
  }));
  log_out(*env.core);
  EXPECT_TRUE(test::eventually([&] { return is_logged_out(*env.core); }, 5s));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(RunLoop, EverySessionEndLeavesNoWatchNoTransferAndNoPublishedQueue) {
  FakeTunnelServer server;
  server.script_next(ConnectionScript::hello_ok());
  server.set_default_script(ConnectionScript::hanging());
  AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  auto term = std::make_shared<Terminal>();
  term->watched = true;
  auto job = std::make_shared<Job>();
  job->watched = true;
  auto control = std::make_shared<TransferControl>();
  auto [chunk_tx, chunk_rx] = make_chunk_channel();
  {
    std::lock_guard lock(env.core->terms_mu);
    env.core->terms[1] = term;
  }
  {
    std::lock_guard lock(env.core->jobs_mu);
    env.core->jobs[2] = job;
  }
  {
    std::lock_guard lock(env.core->transfer_controls_mu);
    env.core->transfer_controls[3] = control;
  }
  {
    auto inbound = std::make_shared<InboundTransfer>();
    inbound->chunk_tx = chunk_tx;
    std::lock_guard lock(env.core->inbound_transfers_mu);
    env.core->inbound_transfers[4] = inbound;
  }
  chunk_tx.reset();
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] { return is_online(*env.core); }));
  auto waiting_transfer = control->waiters.listen(env.rt.executor());

  server.wait_for_connection()->act(ServerAction::drop());
  ASSERT_TRUE(server.wait_for_connection(1));  // the next attempt begins after the clean-up
  EXPECT_FALSE(outbound_sender(*env.core));
  EXPECT_FALSE(term->watched);
  EXPECT_FALSE(job->watched);
  EXPECT_TRUE(control->aborted);
  EXPECT_TRUE(waiting_transfer.fired());
  {
    std::lock_guard lock(env.core->transfer_controls_mu);
    EXPECT_EQ(env.core->transfer_controls.size(), 1u);  // each transfer removes its own
  }
  {
    std::lock_guard lock(env.core->inbound_transfers_mu);
    EXPECT_TRUE(env.core->inbound_transfers.empty());
  }
  const auto msg = chunk_rx.recv();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->kind, ChunkMessage::Kind::abort);
  EXPECT_FALSE(chunk_rx.recv());  // and the entry's sender is gone with it
}

// ---------------------------------------------------------------------------------------------
// The replay of the previous run

Json job_entry(Json command, std::optional<Json> at) {
  Json e{{"command", std::move(command)}};
  if (at) e["at"] = *at;
  return e;
}

TEST(RunLoop, CommandsCutOffByThePreviousRunAreReportedLostOnce) {
  FakeTunnelServer server;
  AgentEnv env([&](Config& c) {
    c.server = server.server_url();
    c.device_id = "dev-1";
  });
  const std::uint64_t now = now_ms();
  const Json pending = Json::array({Json{{"job", "1-100"}, {"status", "done"}, {"device_id", "dev-1"}}});
  test::write_bytes(env.file("pending-events.json"), to_json_text(pending));
  Json running = Json::object();
  running["1-100"] = job_entry("already reported", 100);
  running["2-200"] = job_entry("make all", now - 5000);
  running["3-300"] = job_entry(Json{{"odd", true}}, std::nullopt);
  running["4-400"] = job_entry("negative", -5);
  running["5-500"] = job_entry("fractional", 12.5);
  running["6-600"] = job_entry("future", now + 3'600'000);
  running["7-700"] = 7;  // not an entry object
  test::write_bytes(env.file("jobs-running.json"), to_json_text(running));

  start_loop(env);
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  auto job_dones = [&] {
    std::size_t n = 0;
    for (const auto& m : conn->messages()) n += m.type() == "job_done";
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return job_dones() >= 7; }));
  EXPECT_FALSE(std::filesystem::exists(env.file("jobs-running.json")));

  std::map<std::string, Json> reported;
  std::vector<std::string> order;
  for (const auto& m : conn->messages()) {
    if (m.type() != "job_done") continue;
    const Json e = m.json()["event"];
    order.push_back(e["job"]);
    reported[e["job"]] = e;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1-100", "2-200", "3-300", "4-400", "5-500", "6-600", "7-700"}));
  EXPECT_EQ(reported["1-100"]["status"], "done");

  const std::string error = LOST_JOB_ERROR;
  for (const char* key : {"2-200", "3-300", "4-400", "5-500", "6-600", "7-700"}) {
    const Json& e = reported[key];
    EXPECT_EQ(e["status"], "lost") << key;
    EXPECT_EQ(e["running"], false) << key;
    EXPECT_EQ(e["background"], true) << key;
    EXPECT_EQ(e["error"], error) << key;
    EXPECT_EQ(e["device_id"], "dev-1") << key;
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"background", "command", "device_id", "duration_ms", "error", "job",
                                              "running", "started_at", "status"}))
        << key;
  }
  EXPECT_EQ(reported["2-200"]["command"], "make all");
  EXPECT_EQ(reported["2-200"]["started_at"], now - 5000);
  EXPECT_GE(reported["2-200"]["duration_ms"].get<std::uint64_t>(), 5000u);
  EXPECT_LT(reported["2-200"]["duration_ms"].get<std::uint64_t>(), 5000u + 600'000u);
  EXPECT_EQ(reported["3-300"]["command"], (Json{{"odd", true}}));
  for (const char* key : {"3-300", "4-400", "5-500", "7-700"}) {
    EXPECT_EQ(reported[key]["started_at"], 0) << key;
    EXPECT_GE(reported[key]["duration_ms"].get<std::uint64_t>(), now) << key;
  }
  EXPECT_EQ(reported["6-600"]["duration_ms"], 0);
  EXPECT_TRUE(reported["7-700"]["command"].is_null());

  // The outbox, and its file, now hold all seven until acknowledged.
  const auto file = parse_json(*test::read_bytes(env.file("pending-events.json")));
  ASSERT_TRUE(file && file->is_array());
  EXPECT_EQ(file->size(), 7u);
}

struct ReplayFilesCase {
  const char* name;
  std::optional<std::string> pending;  // content of "pending-events.json", none: no file
  std::string running;                 // content of "jobs-running.json"
  std::size_t outbox_size;
};
void PrintTo(const ReplayFilesCase& c, std::ostream* os) { *os << c.name; }

class ReplayFilesTest : public testing::TestWithParam<ReplayFilesCase> {};

TEST_P(ReplayFilesTest, LoadsWhatIsUsableAndDeletesTheListOfRunningCommands) {
  const ReplayFilesCase& c = GetParam();
  AgentEnv env([](Config& cfg) { cfg.token.reset(); });
  if (c.pending) test::write_bytes(env.file("pending-events.json"), *c.pending);
  test::write_bytes(env.file("jobs-running.json"), c.running);
  start_loop(env);
  // The list of running commands is read after the events, and deleted whatever it held.
  ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists(env.file("jobs-running.json")); }));
  {
    std::lock_guard lock(env.core->outbox_mu);
    EXPECT_EQ(env.core->outbox.size(), c.outbox_size);
  }
  if (c.pending) EXPECT_EQ(*test::read_bytes(env.file("pending-events.json")), *c.pending);  // untouched
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplayFilesTest,
    testing::Values(ReplayFilesCase{"pending_array_taken_unchanged", R"([{"job":"a"},3,"x"])", "{}", 3},
                    ReplayFilesCase{"pending_object_ignored", R"({"job":"a"})", "{}", 0},
                    ReplayFilesCase{"pending_invalid_ignored", "[{", "{}", 0},
                    ReplayFilesCase{"running_array", std::nullopt, "[]", 0},
                    ReplayFilesCase{"running_invalid", std::nullopt, "{\"1-1\":", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunLoop, ACommandThatOutlivedAKilledAgentIsEndedBeforeItIsReportedLost) {
  AgentEnv env([](Config& cfg) { cfg.token.reset(); });
  auto start = [&](const std::string& command) {
    auto s = spawn_shell_command(command, env.dir.path(), command_environment());
    EXPECT_TRUE(std::holds_alternative<SpawnedCommand>(s));
    return std::get<SpawnedCommand>(s);
  };
  // One left over with a child of its own, one whose pid now names another process (its start
  // time differs), one recorded by an older agent without the start time.
  const auto child_file = env.dir.path() / "child";
  const SpawnedCommand left = start("sleep 300 & echo $! > '" + child_file.string() + "'; sleep 301");
  const SpawnedCommand stranger = start("sleep 302");
  const SpawnedCommand older = start("sleep 303");
  int child = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(child_file);
    return static_cast<bool>(in >> child);
  }));
  Json running = Json::object();
  running["1-100"] = Json{{"at", 100}, {"command", "left"}, {"pid", left.pid}, {"pid_start", *process_start_time(left.pid)}};
  running["2-200"] = Json{{"at", 200}, {"command", "stranger"}, {"pid", stranger.pid},
                          {"pid_start", *process_start_time(stranger.pid) + 1}};
  running["3-300"] = Json{{"at", 300}, {"command", "older"}, {"pid", older.pid}};
  test::write_bytes(env.file("jobs-running.json"), to_json_text(running));

  start_loop(env);
  ASSERT_TRUE(test::eventually([&] { return !std::filesystem::exists(env.file("jobs-running.json")); }));
  {
    std::lock_guard lock(env.core->outbox_mu);
    ASSERT_EQ(env.core->outbox.size(), 3u);
    for (const Json& e : env.core->outbox) EXPECT_EQ(e["status"], "lost");
  }
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(left.pid) && !test::process_alive(child); }, 5s));
  EXPECT_TRUE(test::process_alive(stranger.pid));
  EXPECT_TRUE(test::process_alive(older.pid));
  for (const SpawnedCommand& s : {left, stranger, older}) {
    ::kill(-s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    for (int fd : {s.pidfd, s.out_fd, s.err_fd}) ::close(fd);
  }
}

TEST(RunLoop, AListOfRunningCommandsThatCannotBeReadIsLeftAlone) {
  AgentEnv env([](Config& cfg) { cfg.token.reset(); });
  std::filesystem::create_directory(env.file("jobs-running.json"));
  test::write_bytes(env.file("pending-events.json"), R"([{"job":"a"}])");
  start_loop(env);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(env.core->outbox_mu);
    return env.core->outbox.size() == 1;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(std::filesystem::is_directory(env.file("jobs-running.json")));
}

}  // namespace
}  // namespace hand
