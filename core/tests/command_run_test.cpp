// Commands through real bash: the answers, the policies and confirmations, the limits, the
// time limits and stopping, the record of background runs and their end reports.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "jobs/result.h"
#include "jobs/stop_all.h"
#include "report/outbox.h"
#include "support/agent_env.h"
#include "support/command_fixture.h"
#include "util/utf8.h"

namespace {

using hand::Json;
using hand::OpError;
using namespace std::chrono_literals;

class CommandRunTest : public hand::test::CommandFixture {};

std::string read_file(const std::filesystem::path& p) { return hand::test::read_bytes(p).value_or("<missing>"); }

TEST_F(CommandRunTest, ForegroundAnswerIsTheEndedJobWithItsWholeOutput) {
  const Json r = run_ok({{"command", "  printf 'hi\\n'; printf 'warn' >&2; exit 3  "}});
  ASSERT_TRUE(r.is_object());
  ASSERT_TRUE(r["duration_ms"].is_number_unsigned());
  const std::uint64_t at = r["started_at"].get<std::uint64_t>();
  Json expected = {{"background", false},
                   {"command", "printf 'hi\\n'; printf 'warn' >&2; exit 3"},
                   {"cwd", work().string()},
                   {"duration_ms", r["duration_ms"]},
                   {"error", nullptr},
                   {"exit_code", 3},
                   {"job", "1-" + std::to_string(at)},
                   {"new_output", r["new_output"]},
                   {"new_output_truncated", false},
                   {"running", false},
                   {"sandbox", false},
                   {"sid", 1},
                   {"started_at", at},
                   {"status", "done"},
                   {"stderr", "warn"},
                   {"stdout", "hi\n"},
                   {"stopped", false},
                   {"timed_out", false},
                   {"timeout", 120},
                   {"truncated", false}};
  EXPECT_EQ(hand::to_json_text(r), hand::to_json_text(expected));
  // Both streams reach the unread output, in whichever order they were read.
  const std::string fresh = r["new_output"];
  EXPECT_TRUE(fresh == "hi\nwarn" || fresh == "warnhi\n") << fresh;

  const auto job = the_job(1);
  ASSERT_TRUE(job);
  const std::string snap = hand::job_screen_snapshot(*job);
  EXPECT_NE(snap.find("hi\r\n"), std::string::npos);
  EXPECT_NE(snap.find("\x1b[31mwarn\x1b[0m"), std::string::npos);
  EXPECT_NE(snap.find("\r\n\x1b[90m[命令已结束,退出码 3 · 用时 "), std::string::npos);
  ASSERT_TRUE(hand::test::eventually([&] {
    std::lock_guard lock(h.core->log_mu);
    return !h.core->log.empty() && h.core->log.front().op == "命令结束";
  }));
  std::lock_guard lock(h.core->log_mu);
  EXPECT_FALSE(h.core->log.front().ok);
  EXPECT_EQ(h.core->log.front().by, "agent");
}

TEST_F(CommandRunTest, TheChildGetsItsEnvironmentAndNothingElseOfTheAgent) {
  const Json r = run_ok({{"command",
                          "printf '%s %s %s %s %s\\n' \"$TEMBREL_HAND\" \"$NO_COLOR\" \"$PAGER\" \"$GIT_PAGER\" "
                          "\"$GIT_TERMINAL_PROMPT\"; for f in SigBlk SigIgn; do v=$(awk -v f=$f: '$1==f{print $2}' "
                          "/proc/self/status); echo \"$f $(( 0x$v & 0x7fffffff ))\"; done; "
                          "read -r line; echo \"stdin=$?\"; exec ls /proc/self/fd"}});
  // Signals 1-31 only: the C library keeps its own two real-time signals as they are.
  EXPECT_EQ(r["stdout"], "1 1 cat cat 0\nSigBlk 0\nSigIgn 0\nstdin=1\n0\n1\n2\n3\n");
}

TEST_F(CommandRunTest, ArgumentErrorsUseNoSessionId) {
  struct Case {
    Json args;
    OpError error;
  };
  const std::vector<Case> cases = {
      {Json::object(), {"缺少 command", "bad_request"}},
      {{{"command", " \t\u3000 "}}, {"缺少 command", "bad_request"}},
      {{{"command", 7}}, {"缺少 command", "bad_request"}},
      {{{"command", std::string(65537, 'x')}}, {"命令太长", "bad_request"}},
      {{{"command", "true"}, {"cwd", "/etc"}}, {"", "denied"}},
      {{{"command", std::string("echo a\0b", 8)}}, {"", "io"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_TRUE(std::holds_alternative<OpError>(r)) << c.args.dump();
    const auto& e = std::get<OpError>(r);
    EXPECT_EQ(e.code, c.error.code) << c.args.dump();
    if (!c.error.message.empty()) EXPECT_EQ(e.message, c.error.message);
    if (e.code == "io") EXPECT_TRUE(e.message.starts_with("启动命令失败:")) << e.message;
  }
  EXPECT_EQ(h.core->next_sid.load(), 0u);
  EXPECT_EQ(hand::free_op_slots(), hand::MAX_CONCURRENT_OPS);
  // 65,536 bytes exactly is still a command.
  std::string big = "#" + std::string(65535, 'x');
  const Json r = run_ok({{"command", big}});
  EXPECT_EQ(r["status"], "done");
}

TEST_F(CommandRunTest, PoliciesAndConfirmations) {
  struct Case {
    hand::CommandPolicy policy;
    std::string command;
    std::string by;
    bool allow;
    std::string error;   // empty: runs
    std::string reason;  // empty: no confirmation
  };
  const std::string risky_refused =
      "这条命令有风险(要用管理员权限(sudo)),需要用户在「Tembrel助手」里点「允许」,用户没有同意(或者 60 秒内没有回应)。换一种更安全的做法,或者请用户自己执行";
  const std::vector<Case> cases = {
      {hand::CommandPolicy::off, "echo hi", "agent", true, "用户在「Tembrel助手」里关闭了运行命令", ""},
      {hand::CommandPolicy::ask, "echo hi", "agent", true, "", "你设置了每条命令都要确认"},
      {hand::CommandPolicy::ask, "echo hi", "owner", true, "", "网页上要执行这条命令,你设置了每条命令都要确认"},
      {hand::CommandPolicy::ask, "echo hi", "agent", false, "用户没有同意执行这条命令", "你设置了每条命令都要确认"},
      {hand::CommandPolicy::auto_run, "echo hi", "agent", false, "", ""},
      {hand::CommandPolicy::auto_run, "echo sudo ls", "owner", true, "", "要用管理员权限(sudo)"},
      {hand::CommandPolicy::auto_run, "echo sudo ls", "agent", false, risky_refused, "要用管理员权限(sudo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " by " + c.by);
    set_policy(c.policy);
    hand::test::ConfirmResponder responder(h.core, c.allow);
    auto r = run({{"command", c.command}}, c.by);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<Json>(r)) << std::get<OpError>(r).message;
      EXPECT_EQ(std::get<Json>(r)["status"], "done");
    } else {
      ASSERT_TRUE(std::holds_alternative<OpError>(r));
      EXPECT_EQ(std::get<OpError>(r), (OpError{c.error, "denied"}));
    }
    const auto asked = responder.requests();
    if (c.reason.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].kind, "run");
      EXPECT_EQ(asked[0].command, c.command);
      EXPECT_EQ(asked[0].cwd, work().string());
      EXPECT_EQ(asked[0].reason, c.reason);
    }
  }
  // The folder is checked before the policy.
  set_policy(hand::CommandPolicy::off);
  auto r = run({{"command", "true"}, {"cwd", "/etc"}});
  ASSERT_TRUE(std::holds_alternative<OpError>(r));
  EXPECT_NE(std::get<OpError>(r).message, hand::MSG_COMMANDS_OFF);
}

TEST_F(CommandRunTest, TimeLimits) {
  struct Case {
    Json timeout;
    bool background;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {nullptr, false, 120}, {0, false, 1},       {99999, false, 3600},     {-5, false, 120},
      {2.5, false, 120},     {"30", false, 120},  {nullptr, true, 86400},   {0, true, 0},
      {99999999, true, 2592000},
  };
  for (const auto& c : cases) {
    Json args = {{"command", "true"}, {"background", c.background}};
    if (!c.timeout.is_null()) args["timeout"] = c.timeout;
    const Json r = run_ok(args);
    EXPECT_EQ(r["timeout"], c.limit) << args.dump();
  }
  // A foreground 0 is one second: the command is ended with its tree.
  const Json r = run_ok({{"command", "sleep 30"}, {"timeout", 0}});
  EXPECT_EQ(r["status"], "timeout");
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_LT(r["duration_ms"].get<std::uint64_t>(), 20000u);
  const auto job = the_job(r["sid"].get<std::uint32_t>());
  EXPECT_NE(hand::job_screen_snapshot(*job).find("[命令超时,已被结束 · 用时 "), std::string::npos);
  // "background": "true" is a foreground run.
  EXPECT_EQ(run_ok({{"command", "true"}, {"background", "true"}})["background"], false);
}

TEST_F(CommandRunTest, StopLeavesNoProcessOfTheTreeBehind) {
  // A child that ignores SIGTERM, and a grandchild in a session of its own.
  const std::string script =
      "sh -c 'trap \"\" TERM; echo $$ > child.pid; exec sleep 1000' & "
      "setsid sh -c 'trap \"\" TERM; echo $$ > grandchild.pid; sleep 1000 & echo $! > sleeper.pid; wait' & "
      "wait";
  const Json r = run_ok({{"command", script}, {"background", true}, {"timeout", 0}});
  const std::uint32_t sid = r["sid"];
  std::vector<int> pids;
  ASSERT_TRUE(hand::test::eventually([&] {
    pids.clear();
    for (const char* f : {"child.pid", "grandchild.pid", "sleeper.pid"}) {
      std::ifstream in(work() / f);
      int pid = 0;
      if (!(in >> pid)) return false;
      pids.push_back(pid);
    }
    return true;
  }));
  for (int pid : pids) ASSERT_TRUE(hand::test::process_alive(pid)) << pid;
  const Json stopped = job_ok({{"action", "stop"}, {"job", sid}});
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["running"], false);
  for (int pid : pids) EXPECT_TRUE(hand::test::eventually([&] { return !hand::test::process_alive(pid); }, 5s)) << pid;
  const auto job = the_job(sid);
  EXPECT_NE(hand::job_screen_snapshot(*job).find("[命令已被停止 · 用时 "), std::string::npos);
}

TEST_F(CommandRunTest, BackgroundRunIsRecordedUntilItsEndReport) {
  // It ends when the test lets it, so that its pid is still there to be read.
  const std::string command = "until [ -e go ]; do sleep 0.02; done; echo finished";
  const Json r = run_ok({{"command", command}, {"background", true}});
  const std::uint32_t sid = r["sid"];
  const std::string key = r["job"];
  const std::string at = key.substr(key.find('-') + 1);
  EXPECT_EQ(hand::to_json_text(r), R"({"background":true,"cwd":")" + work().string() + R"(","job":")" + key +
                                        R"(","sandbox":false,"sid":)" + std::to_string(sid) +
                                        R"(,"status":"running","timeout":86400})");
  const auto job = the_job(sid);
  ASSERT_TRUE(job);
  // The pid with its start time (field 22 of /proc/PID/stat), so that a later start can tell it apart.
  std::ifstream stat("/proc/" + std::to_string(job->pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string start;
  for (int i = 3; i <= 22; ++i) fields >> start;
  EXPECT_EQ(read_file(h.core->data_dir / "jobs-running.json"),
            R"({")" + key + R"(":{"at":)" + at + R"(,"command":")" + command + R"(","pid":)" +
                std::to_string(job->pid) + R"(,"pid_start":)" + start + "}}");
  hand::test::write_bytes(work() / "go", "");
  ASSERT_TRUE(hand::test::eventually([&] { return read_file(h.core->data_dir / "jobs-running.json") == "{}"; }));
  Json event;
  {
    std::lock_guard lock(h.core->outbox_mu);
    ASSERT_EQ(h.core->outbox.size(), 1u);
    event = h.core->outbox[0];
  }
  EXPECT_EQ(event["job"], key);
  EXPECT_EQ(event["status"], "done");
  EXPECT_EQ(event["stdout_tail"], "finished\n");
  EXPECT_EQ(event["stderr_tail"], "");
  EXPECT_FALSE(event.contains("new_output"));
  EXPECT_FALSE(event.contains("stdout"));
  std::vector<std::string> keys;
  for (auto& [k, v] : event.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"background", "command", "cwd", "device_id", "duration_ms", "error",
                                            "exit_code", "job", "new_output_truncated", "running", "sid", "started_at",
                                            "status", "stderr_tail", "stdout_tail", "stopped", "timed_out", "timeout"}));
  // Sent to the online session, and kept until the server acknowledges it.
  bool sent = false;
  for (const auto& m : h.drain()) {
    if (m.kind == hand::OutboundMessage::Kind::text && m.data.find(R"("t":"job_done")") != std::string::npos) sent = true;
  }
  EXPECT_TRUE(sent);
  h.text(R"({"t":"job_ack","job":")" + key + R"("})");
  std::lock_guard lock(h.core->outbox_mu);
  EXPECT_TRUE(h.core->outbox.empty());
}

TEST_F(CommandRunTest, RunningCommandsAreLimitedToSixteen) {
  for (int i = 0; i < 16; ++i) run_ok({{"command", "sleep 30"}, {"background", true}});
  auto r = run({{"command", "true"}});
  ASSERT_TRUE(std::holds_alternative<OpError>(r));
  EXPECT_EQ(std::get<OpError>(r), (OpError{"已经有 16 条命令在跑了,先等它们结束或停掉一些", "bad_request"}));

  // Logout's stop: every job ended, none reports its own end.
  const auto stopped = hand::stop_all_jobs(h.core);
  EXPECT_EQ(stopped.size(), 16u);
  for (const auto& j : stopped) wait_done(j);
  EXPECT_EQ(run_ok({{"command", "true"}})["status"], "done");
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(h.core->outbox_mu);
  EXPECT_TRUE(h.core->outbox.empty());
}

TEST_F(CommandRunTest, ExitStopsBackgroundJobsWithTheirReport) {
  const Json bg = run_ok({{"command", "sleep 30"}, {"background", true}});
  const Json fg_started = run_ok({{"command", "true"}});
  hand::stop_jobs_on_exit(h.core);
  std::lock_guard lock(h.core->outbox_mu);
  ASSERT_EQ(h.core->outbox.size(), 1u);
  const Json& e = h.core->outbox[0];
  EXPECT_EQ(e["job"], bg["job"]);
  EXPECT_EQ(e["status"], "stopped");
  EXPECT_EQ(e["running"], false);
  EXPECT_EQ(e["stopped"], true);
  EXPECT_EQ(e["exit_code"], 137);  // reaped before the report, killed by SIGKILL
  EXPECT_EQ(e["error"], "「Tembrel助手」退出时结束了这条命令");
  EXPECT_EQ(read_file(h.core->data_dir / "jobs-running.json"), "{}");
}

// The state letter of a process ('T' stopped, 'Z' zombie), or 0 when it is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Logout and exit end a foreground command that a call waits for: the call is answered
// "stopped", however soon the exit waiter sees the process end. The tree kill begins by
// freezing the process, so a watcher that sees it frozen (or gone) must find the stop flag set.
TEST_F(CommandRunTest, ForegroundCommandsEndedAllAtOnceAreAnsweredStopped) {
  const std::vector<std::pair<const char*, std::function<void()>>> endings = {
      {"logout", [&] { hand::stop_all_jobs(h.core); }},
      {"exit", [&] { hand::stop_jobs_on_exit(h.core); }},
  };
  std::uint32_t sid = 0;
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    ++sid;
    Json answer;
    std::thread call([&] { answer = run_ok({{"command", "sleep 30"}}); });
    std::shared_ptr<hand::Job> job;
    ASSERT_TRUE(hand::test::eventually([&] {
      job = the_job(sid);
      return job && hand::test::process_alive(static_cast<int>(job->pid));
    }));
    const int pid = static_cast<int>(job->pid);
    std::atomic<int> flag_when_touched{-1};
    std::thread watcher([&] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until) {
        const char st = process_state(pid);
        if (st == 'T' || st == 't' || st == 'Z' || st == 'X' || st == 0) {
          flag_when_touched = job->stop_requested.load() ? 1 : 0;
          return;
        }
      }
    });
    end();
    watcher.join();
    call.join();
    EXPECT_EQ(flag_when_touched.load(), 1);
    EXPECT_EQ(answer["status"], "stopped");
    EXPECT_EQ(answer["stopped"], true);
    EXPECT_EQ(answer["exit_code"], 137);
  }
}

TEST_F(CommandRunTest, OutputIsCapturedWholeOrAsHeadAndTail) {
  const Json big = run_ok({{"command", "head -c 500000 /dev/zero | tr '\\0' x"}});
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["stdout"], std::string(65536, 'x') + "\n…(中间省略 237856 字节)…\n" + std::string(196608, 'x'));
  EXPECT_EQ(big["new_output_truncated"], true);
  EXPECT_EQ(big["new_output"], std::string(49152, 'x'));

  // A character split across two reads, and output in GB18030.
  const Json split = run_ok({{"command", "printf 'a\\344\\270'; sleep 0.3; printf '\\255\\n'; printf '\\304\\343\\272\\303\\n' >&2"}});
  EXPECT_EQ(split["stdout"], "a中\n");
  EXPECT_EQ(split["stderr"], "你好\n");
  const auto job = the_job(split["sid"].get<std::uint32_t>());
  const std::string snap = hand::job_screen_snapshot(*job);
  // The streams may interleave on the screen; the split character arrives whole either way.
  EXPECT_NE(snap.find("中\r\n"), std::string::npos) << hand::lossy_utf8(snap);
  EXPECT_EQ(snap.find("\xef\xbf\xbd"), std::string::npos) << hand::lossy_utf8(snap);
  EXPECT_NE(snap.find("\x1b[31m你好\r\n\x1b[0m"), std::string::npos);
}

TEST_F(CommandRunTest, TheJobOperationNamesReadsWaitsAndStops) {
  // "two" waits for the go file, not for a time: the reads below must not drain it first.
  const std::string go = (h.core->data_dir / "go").string();
  const Json r = run_ok({{"command", "echo one; until [ -e '" + go + "' ]; do sleep 0.05; done; echo two; sleep 30"},
                         {"background", true}});
  const std::uint32_t sid = r["sid"];
  const std::string key = r["job"];
  struct Name {
    Json value;
    bool found;
  };
  const std::vector<Name> names = {
      {sid, true},          {key, true},           {std::to_string(sid), true}, {"+" + std::to_string(sid), true},
      {(1ull << 32) + sid, true}, {"-" + std::to_string(sid), false}, {std::to_string(sid) + " ", false},
      {"", false},          {-1, false},           {1.0 * sid, false},          {nullptr, false},
      {Json::array({sid}), false}, {"abc", false},
  };
  for (const auto& n : names) {
    Json args = {{"action", "INFO"}};
    if (!n.value.is_null()) args["job"] = n.value;
    auto res = job(args);
    EXPECT_EQ(std::holds_alternative<Json>(res), n.found) << n.value.dump();
    if (!n.found) EXPECT_EQ(std::get<OpError>(res), (OpError{hand::MSG_NO_SUCH_JOB, "not_found"}));
  }
  // Waits end at the job's end or their limit; output since the last read comes once (the
  // reads above drained some of it already).
  hand::test::write_bytes(go, "");
  const auto t0 = std::chrono::steady_clock::now();
  Json read = job_ok({{"job", sid}, {"wait", 1.5}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  EXPECT_EQ(read["status"], "running");
  EXPECT_EQ(read["running"], true);
  EXPECT_EQ(read["exit_code"], nullptr);
  EXPECT_EQ(read["stdout"], "one\ntwo\n");
  EXPECT_TRUE(std::string(read["new_output"]).ends_with("two\n")) << read["new_output"];
  read = job_ok({{"job", sid}, {"wait", "5"}});
  EXPECT_EQ(read["new_output"], "");
  EXPECT_EQ(read["stdout"], "one\ntwo\n");

  const Json stopped = job_ok({{"action", "stop"}, {"job", key}});
  EXPECT_EQ(stopped["status"], "stopped");
  // Stopping an ended job answers at once with the same end.
  const Json again = job_ok({{"action", "stop"}, {"job", sid}});
  EXPECT_EQ(again["status"], "stopped");
  EXPECT_EQ(again["duration_ms"], stopped["duration_ms"]);
  const Json waited = job_ok({{"job", sid}, {"wait", 500}});
  EXPECT_EQ(waited["status"], "stopped");

  const Json list = job_ok({{"action", "list"}});
  ASSERT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(list["jobs"][0]["status"], "stopped");
  EXPECT_EQ(list["jobs"][0]["kind"], "cmd");
}

// The end report of a command that ends during a waiting read leaves its output to that read.
TEST_F(CommandRunTest, WaitingReadOfABackgroundCommandThatEndsGetsItsOutput) {
  struct Case {
    const char* redirect;
    const char* tail_key;
  } cases[] = {{"", "stdout_tail"}, {" >&2", "stderr_tail"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail_key);
    const Json r = run_ok({{"command", std::string("printf 'late words'") + c.redirect + "; sleep 0.3"}, {"background", true}});
    const Json read = job_ok({{"job", r["sid"]}, {"wait", 10}});
    EXPECT_EQ(read["status"], "done");
    EXPECT_EQ(read["new_output"], "late words");
    EXPECT_EQ(job_ok({{"job", r["sid"]}})["new_output"], "");
    // The end report is still whole.
    ASSERT_TRUE(hand::test::eventually([&] {
      std::lock_guard lock(h.core->outbox_mu);
      return std::any_of(h.core->outbox.begin(), h.core->outbox.end(), [&](const Json& e) { return e["job"] == r["job"]; });
    }));
    std::lock_guard lock(h.core->outbox_mu);
    for (const Json& e : h.core->outbox) {
      if (e["job"] == r["job"]) {
        EXPECT_EQ(e[c.tail_key], "late words");
      }
    }
  }
}

TEST_F(CommandRunTest, EndedJobsAreDroppedSixHundredSecondsAfterTheirEnd) {
  const Json r = run_ok({{"command", "true"}});
  const std::uint32_t sid = r["sid"];
  // The job's end is moved into the past instead of waiting: just before and just past 600 s.
  const auto ended_ago = [&](std::chrono::seconds ago) {
    auto job = the_job(sid);
    std::lock_guard lock(job->outcome_mu);
    ASSERT_TRUE(job->finished_at);
    job->finished_at = std::chrono::steady_clock::now() - ago;
  };
  ended_ago(590s);
  EXPECT_EQ(job_ok({{"action", "list"}})["jobs"].size(), 1u);
  ended_ago(600s);
  EXPECT_EQ(job_ok({{"action", "list"}})["jobs"], Json::array());
  EXPECT_TRUE(std::holds_alternative<OpError>(job({{"job", sid}})));
  EXPECT_EQ(hand::to_json_text(std::get<Json>(hand::term_list_op(*h.core))), R"({"terms":[]})");
}

TEST_F(CommandRunTest, WatchingFollowsThePauseAndTheOnFlag) {
  const Json r = run_ok({{"command", "sleep 30"}, {"background", true}});
  const std::uint32_t sid = r["sid"];
  h.drain();
  auto frames = [&] {
    std::size_t n = 0;
    for (const auto& m : h.drain()) n += m.kind == hand::OutboundMessage::Kind::binary;
    return n;
  };
  const auto job = the_job(sid);
  for (const char* on : {R"("true")", "1", "null"}) {
    h.text(R"({"t":"term_watch","sid":)" + std::to_string(sid) + R"(,"on":)" + on + "}");
    EXPECT_FALSE(job->watched.load());
    EXPECT_EQ(frames(), 0u);
  }
  h.core->paused.store(true);
  h.text(R"({"t":"term_watch","sid":)" + std::to_string(sid) + R"(,"on":true})");
  EXPECT_TRUE(job->watched.load());
  EXPECT_EQ(frames(), 0u);
  h.core->paused.store(false);
  h.text(R"({"t":"term_watch","sid":)" + std::to_string(sid) + R"(,"on":true})");
  EXPECT_EQ(frames(), 1u);
  h.text(R"({"t":"term_watch","sid":999,"on":true})");
  EXPECT_EQ(frames(), 0u);
}

}  // namespace
