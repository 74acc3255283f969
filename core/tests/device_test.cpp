// Device information, the sessions list and the summaries of terminals and commands, over
// real folders and links and a real outbound queue.
#include "report/device.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sessions/job.h"
#include "platform/platform.h"
#include "state/state.h"
#include "support/run_sync.h"
#include "sessions/terminal.h"
#include "net/outbound.h"
#include "support/strings.h"

namespace {

namespace fs = std::filesystem;
using namespace hand;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> SUMMARY_KEYS{"alive", "at",  "background", "by",  "command", "cwd",  "duration_ms",
                                            "exit_code", "job", "kind",   "sid", "status",  "title"};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

std::vector<std::uint32_t> sids_of(const Json& terms) {
  std::vector<std::uint32_t> out;
  for (const auto& t : terms) out.push_back(t.at("sid").get<std::uint32_t>());
  return out;
}

using hand::test::repeat;

std::shared_ptr<Job> make_job(std::uint32_t sid, std::string command = "true") {
  auto j = std::make_shared<Job>();
  j->sid = sid;
  j->at = 1700000000000ull + sid;
  j->key = std::to_string(sid) + "-" + std::to_string(j->at);
  j->command = std::move(command);
  j->cwd = "/w";
  j->by = "agent";
  return j;
}

void finish(Job& j, steady_clock::time_point at, std::optional<std::int32_t> code = 0) {
  std::lock_guard lock(j.outcome_mu);
  j.outcome.state = JobOutcome::State::done;
  j.outcome.exit_code = code;
  j.outcome.duration_ms = 1234;
  j.finished_at = at;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    // The home is reached through a link, so "~" must come out canonical.
    fs::create_directories(base / "home-real");
    fs::create_directory_symlink(base / "home-real", base / "home-link");
    home_env.emplace("HOME", (base / "home-link").string());
    core = init_core_state(base / "data");
  }

  void go_online() {
    std::lock_guard lock(core->outbound_mu);
    core->outbound = std::make_shared<OutboundSender>(queue.first);
  }

  void add(std::shared_ptr<Job> j) {
    std::lock_guard lock(core->jobs_mu);
    const auto sid = j->sid;
    core->jobs[sid] = std::move(j);
  }

  std::shared_ptr<Terminal> add_terminal(std::uint32_t sid) {
    auto t = std::make_shared<Terminal>();
    t->sid = sid;
    t->title = "你 的终端";
    t->cwd = "/home";
    t->by = "owner";
    t->at = 1700000000123ull;
    std::lock_guard lock(core->terms_mu);
    core->terms[sid] = t;
    return t;
  }

  bool has_job(std::uint32_t sid) {
    std::lock_guard lock(core->jobs_mu);
    return core->jobs.count(sid) == 1;
  }

  std::vector<OutboundMessage> sent() { return test::drain_outbound(rt, queue.first, queue.second); }

  hand::test::TempFolder tmp{"device_test"};
  fs::path base;
  // HOME as the test sets it, put back once the runtime below has stopped.
  std::optional<hand::test::ScopedEnv> home_env;
  Runtime rt{2};
  std::pair<OutboundSender, OutboundReceiver> queue = make_outbound_queue();
  Core core;
};

TEST_F(DeviceTest, KeysConstantsAndSettingsFromTheCopy) {
  {
    std::unique_lock lock(core->config_mu);
    core->config.mode = Mode::full;
    core->config.commands = CommandPolicy::ask;
    core->config.paused = true;
  }
  core->paused.store(false);  // the settings copy decides, not the flag

  const Json info = device_info(*core);

  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"arch", "commands", "home", "mode", "os", "os_version", "paused",
                                                     "roots", "sandbox", "shell", "terms", "user", "version"}));
  EXPECT_EQ(info["arch"], "x86_64");
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["shell"], "bash");
  EXPECT_EQ(info["version"], "0.1.6");
  EXPECT_EQ(info["sandbox"], false);
  EXPECT_EQ(info["mode"], "full");
  EXPECT_EQ(info["commands"], "ask");
  EXPECT_EQ(info["paused"], true);
  EXPECT_EQ(info["home"], (base / "home-real").string());
  EXPECT_EQ(info["roots"], Json::array());
  EXPECT_EQ(info["terms"], Json::array());
  const std::string os_version = info["os_version"].get<std::string>();
  EXPECT_TRUE(os_version.starts_with("Linux ") || os_version == "Unknown Linux") << os_version;
  EXPECT_FALSE(info["user"].get<std::string>().empty());
}

TEST(OsPrettyName, FirstFileThatExistsIsTheOnlyOneRead) {
  hand::test::TempFolder tmp{"os_release"};
  const fs::path etc = tmp / "etc-os-release", lib = tmp / "lib-os-release", none = tmp / "missing";
  hand::test::write_bytes(lib, "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(hand::platform::os_pretty_name({none, lib}), "Debian GNU/Linux 12 (bookworm)");
  hand::test::write_bytes(etc, "PRETTY_NAME='Own Name'\n");
  EXPECT_EQ(hand::platform::os_pretty_name({etc, lib}), "Own Name");
  hand::test::write_bytes(etc, "NAME=only\n");
  EXPECT_EQ(hand::platform::os_pretty_name({etc, lib}), "Linux");
  EXPECT_EQ(hand::platform::os_pretty_name({none, tmp / "missing-too"}), "Linux");
}

TEST_F(DeviceTest, RootsShowMissingFoldersAsConfiguredAndFoundOnesCanonical) {
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_directories(base / "gone");
  fs::remove(base / "gone");
  std::ofstream(base / "plain-file") << "x";
  {
    std::unique_lock lock(core->config_mu);
    core->config.roots = {
        {(base / "gone").string(), true}, {(base / "link").string(), false}, {"~", true},
        {(base / "plain-file").string(), false}, {"~/nothing", true},
    };
  }

  const Json roots = device_info(*core)["roots"];

  const Json expected = Json::array({
      Json{{"missing", true}, {"path", (base / "gone").string()}, {"write", true}},
      Json{{"missing", false}, {"path", (base / "real").string()}, {"write", false}},
      Json{{"missing", false}, {"path", (base / "home-real").string()}, {"write", true}},
      Json{{"missing", true}, {"path", (base / "plain-file").string()}, {"write", false}},
      Json{{"missing", true}, {"path", "~/nothing"}, {"write", true}},
  });
  EXPECT_EQ(roots, expected);
}

TEST_F(DeviceTest, SessionsOfBothKindsAreSortedBySid) {
  auto term = add_terminal(3);
  term->alive.store(false);
  {
    std::lock_guard lock(term->exit_mu);
    term->exit_code = -9;
  }
  add(make_job(5));
  add(make_job(1));

  std::vector<std::uint32_t> listed;
  for (const auto& s : list_sessions(*core)) listed.push_back(s.sid);
  EXPECT_EQ(listed, (std::vector<std::uint32_t>{1, 3, 5}));

  const Json terms = device_info(*core)["terms"];
  EXPECT_EQ(sids_of(terms), (std::vector<std::uint32_t>{1, 3, 5}));
  for (const auto& t : terms) EXPECT_EQ(keys_of(t), SUMMARY_KEYS);
  const Json expected_term{{"alive", false},     {"at", 1700000000123ull}, {"background", false}, {"by", "owner"},
                           {"command", nullptr}, {"cwd", "/home"},         {"duration_ms", nullptr},
                           {"exit_code", -9},    {"job", nullptr},         {"kind", "term"},
                           {"sid", 3},           {"status", nullptr},      {"title", "你 的终端"}};
  EXPECT_EQ(terms[1], expected_term);
  EXPECT_EQ(terms[0]["kind"], "cmd");
  EXPECT_EQ(terms[0]["job"], "1-1700000000001");
}

TEST_F(DeviceTest, JobsEndedTenMinutesAgoArePrunedByTheSameCall) {
  const auto now = steady_clock::now();
  auto old = make_job(1);
  finish(*old, now - 10min);
  auto recent = make_job(2);
  finish(*recent, now - 9min);
  auto ahead = make_job(3);
  finish(*ahead, now + 1min);  // an end that lies ahead keeps the job
  add(old);
  add(recent);
  add(ahead);
  add(make_job(4));  // still running

  const Json terms = device_info(*core)["terms"];

  EXPECT_EQ(sids_of(terms), (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_FALSE(has_job(1));
  EXPECT_TRUE(has_job(2));
  EXPECT_TRUE(has_job(3));
  EXPECT_TRUE(has_job(4));
  // The pruned job's handle stays valid for whoever still holds it.
  EXPECT_EQ(old->sid, 1u);
}

TEST_F(DeviceTest, InfoMessageIsInfoBeforeT) {
  go_online();
  send_info(*core);

  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].kind, OutboundMessage::Kind::text);
  EXPECT_TRUE(msgs[0].data.starts_with("{\"info\":{\"arch\":\"x86_64\",")) << msgs[0].data;
  EXPECT_TRUE(msgs[0].data.ends_with("},\"t\":\"info\"}")) << msgs[0].data;
  auto parsed = parse_json(msgs[0].data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("info"), device_info(*core));
}

TEST_F(DeviceTest, SendInfoOfflineBuildsNothing) {
  auto old = make_job(1);
  finish(*old, steady_clock::now() - 10min);
  add(old);

  send_info(*core);
  // Building the picture would have pruned the job.
  EXPECT_TRUE(has_job(1));

  // A closed queue drops the message silently.
  go_online();
  queue.second.close();
  send_info(*core);
  EXPECT_FALSE(has_job(1));
}

TEST_F(DeviceTest, SendInfoNeverWaitsOnAFullQueue) {
  auto [tx, rx] = make_outbound_queue(1);
  ASSERT_TRUE(tx.try_send(text_message(Json{{"t", "filler"}})));
  {
    std::lock_guard lock(core->outbound_mu);
    core->outbound = std::make_shared<OutboundSender>(tx);
  }
  send_info(*core);  // returns although the queue has no room

  auto first = test::run_sync(rt, rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "{\"t\":\"filler\"}");
  // The "info" was dropped, not queued behind the filler.
  EXPECT_TRUE(test::drain_outbound(rt, tx, rx).empty());
}

TEST_F(DeviceTest, PublishSessionsSendsTheTermsEventAndInfo) {
  auto events = core->events.subscribe();
  add_terminal(1);
  add(make_job(2));
  go_online();

  publish_sessions(*core);

  std::vector<HandEvent> evs;
  for (auto r = events.try_recv(); r.kind == Broadcast<HandEvent>::Received::Kind::value; r = events.try_recv()) {
    evs.push_back(std::move(*r.value));
  }
  ASSERT_EQ(evs.size(), 1u);
  const auto* terms = std::get_if<EvTerms>(&evs[0]);
  ASSERT_NE(terms, nullptr);
  ASSERT_EQ(terms->terms.size(), 2u);
  EXPECT_EQ(terms->terms[0].sid, 1u);
  EXPECT_EQ(terms->terms[0].kind, "term");
  EXPECT_EQ(terms->terms[1].sid, 2u);
  EXPECT_EQ(terms->terms[1].kind, "cmd");

  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  auto parsed = parse_json(msgs[0].data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("t"), "info");
  EXPECT_EQ(sids_of(parsed->at("info").at("terms")), (std::vector<std::uint32_t>{1, 2}));
}

struct TitleCase {
  std::string command;
  std::string title;
};

TEST(JobSummaryTest, TitleIsTheFirstLineCutToSixtyCharacters) {
  const std::vector<TitleCase> cases{
      {"echo a\r\necho b", "echo a"},
      {"echo a\necho b", "echo a"},
      {"a\r\r\nb", "a\r"},
      {"a\rb", "a\rb"},
      {"\r\n", ""},
      {"\nsecond", ""},
      {"", ""},
      {repeat("x", 70), repeat("x", 60)},
      {repeat("汉", 70) + "\n2", repeat("汉", 60)},
      {repeat("x", 59) + "\r\nmore", repeat("x", 59)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(job_summary(*make_job(1, c.command)).title, c.title);
  }
  // The command itself: its first 500 characters.
  EXPECT_EQ(job_summary(*make_job(1, repeat("x", 70))).command, repeat("x", 70));
  EXPECT_EQ(job_summary(*make_job(1, repeat("汉", 600))).command, repeat("汉", 500));
}

TEST(JobSummaryTest, FieldsOfARunningJob) {
  auto job = make_job(7, "sleep 9");
  job->background = true;
  job->started = steady_clock::now() - 5s;

  const SessionSummary s = job_summary(*job);

  EXPECT_EQ(s.sid, 7u);
  EXPECT_EQ(s.kind, "cmd");
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_EQ(s.by, "agent");
  EXPECT_EQ(s.at, 1700000000007ull);
  EXPECT_EQ(s.job, "7-1700000000007");
  EXPECT_TRUE(s.background);
  EXPECT_TRUE(s.alive);
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.exit_code, std::nullopt);
  ASSERT_TRUE(s.duration_ms);
  EXPECT_GE(*s.duration_ms, 5000u);

  job->started = steady_clock::now() + 1h;  // a start that lies ahead counts as 0
  EXPECT_EQ(job_summary(*job).duration_ms, 0u);
}

struct StatusCase {
  JobOutcome::State state;
  bool stopped;
  bool timed_out;
  std::optional<std::int32_t> exit_code;
  std::string status;
};

TEST(JobSummaryTest, StatusWordsOfEndedJobs) {
  const std::vector<StatusCase> cases{
      {JobOutcome::State::done, false, false, 0, "done"},
      {JobOutcome::State::done, false, false, -1, "done"},
      {JobOutcome::State::done, true, false, std::nullopt, "stopped"},
      {JobOutcome::State::done, false, true, std::nullopt, "timeout"},
      {JobOutcome::State::done, true, true, std::nullopt, "stopped"},
      {JobOutcome::State::failed, false, false, std::nullopt, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto job = make_job(1);
    {
      std::lock_guard lock(job->outcome_mu);
      job->outcome = JobOutcome{c.state, c.exit_code, 4321, c.stopped, c.timed_out, std::nullopt};
      job->finished_at = steady_clock::now();
    }
    const SessionSummary s = job_summary(*job);
    EXPECT_FALSE(s.alive);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.exit_code, c.exit_code ? std::optional<std::int64_t>(*c.exit_code) : std::nullopt);
    EXPECT_EQ(s.duration_ms, 4321u);
  }
}

}  // namespace
