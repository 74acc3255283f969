// Terminals end to end: calls from the fake server through the real tunnel and executor to a
// real bash on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "sessions/job.h"
#include "ops/session_registry.h"
#include "settings/settings.h"
#include "support/terminal_fixture.h"
#include "support/watch_starts.h"
#include "sessions/terminal.h"
#include "term/terminal_io.h"
#include "tunnel/run_loop.h"

namespace {

using hand::Json;
using namespace hand::test;
using namespace std::chrono_literals;

// The fds of this process that belong to terminals: ptys, pidfds, eventfds.
int terminal_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string_view t(target, static_cast<std::size_t>(len));
    if (t == "/dev/ptmx" || t.starts_with("/dev/pts/") || t == "anon_inode:[pidfd]" || t == "anon_inode:[eventfd]") ++n;
  }
  ::closedir(d);
  return n;
}

// Whether the process still exists, as a zombie too.
bool process_exists(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return static_cast<bool>(in);
}

class TerminalTunnelTest : public TerminalFixture {
 protected:
  std::shared_ptr<FakeConnection> start_agent(hand::CommandPolicy policy = hand::CommandPolicy::auto_run) {
    return connect_agent(policy);
  }
  // Types a line into the shell (raw bytes into the pty).
  void type(std::uint32_t sid, const std::string& line) {
    auto err = hand::write_terminal(*terminal(sid), line + "\r");
    ASSERT_FALSE(err) << err->message;
  }
  // Reads (waiting a little each time) until the answer's data satisfies `done`.
  Json read_until_data(std::uint32_t sid, const std::function<bool(const Json&)>& done) {
    Json d;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      d = call("term_read", {{"sid", sid}, {"wait", 0.5}})["data"];
    } while (!done(d) && std::chrono::steady_clock::now() < until);
    return d;
  }
  std::vector<ReceivedMessage> exits(std::uint32_t sid) {
    std::vector<ReceivedMessage> out;
    for (auto& m : conn_->messages()) {
      if (m.type() == "term_exit" && m.json()["sid"] == sid) out.push_back(m);
    }
    return out;
  }
  std::string frames_text(std::uint32_t sid) {
    std::string out;
    for (const auto& f : frames(sid)) out += f + '\0';
    return out;
  }

};

TEST_F(TerminalTunnelTest, OpenAnswersWithTheFirstScreenAndReadDrainsTheOutput) {
  start_agent();
  const Json r = call("term_open", {{"cols", 100}, {"rows", 30}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json d = r["data"];
  EXPECT_EQ(d["alive"], true);
  EXPECT_EQ(d["exit_code"], nullptr);
  EXPECT_EQ(d["cwd"], work().string());
  EXPECT_EQ(d["title"], "Tembrel 的终端");
  EXPECT_EQ(d["size"], (Json{{"cols", 100}, {"rows", 30}}));
  EXPECT_EQ(d["output_truncated"], false);
  // The prompt is on the screen and the cursor stands after it.
  EXPECT_FALSE(d["screen"].get<std::string>().empty()) << d.dump();
  EXPECT_GT(d["cursor"]["col"].get<int>(), 0);
  EXPECT_FALSE(d["output"].get<std::string>().empty());
  const auto sid = d["sid"].get<std::uint32_t>();

  // The open drained the output: a read right after finds none.
  const Json again = call("term_read", {{"sid", sid}});
  EXPECT_EQ(again["data"]["output"], "");
  EXPECT_EQ(again["data"]["output_truncated"], false);

  // The shell's environment and folder.
  type(sid, "echo \"[$TERM|$COLORTERM|$TEMBREL_HAND|$PWD]\"");
  const std::string out = read_until(sid, "|1|");
  EXPECT_NE(out.find("[xterm-256color|truecolor|1|" + work().string() + "]"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);

  // A wait that sees new output and its end, then nothing more.
  type(sid, "sleep 0.5; echo 你好-$((40+2))");
  const Json waited = call("term_read", {{"sid", sid}, {"wait", 20}});
  std::string later = waited["data"]["output"];
  if (later.find("你好-42\n") == std::string::npos) later += read_until(sid, "你好-42\n");
  EXPECT_NE(later.find("你好-42\n"), std::string::npos) << later;
  // A "wait" given as text does not wait; the screen still shows the line.
  const Json screen = call("term_read", {{"sid", sid}, {"wait", "5"}});
  EXPECT_NE(screen["data"]["screen"].get<std::string>().find("你好-42"), std::string::npos);

  const Json list = call("term_list", Json::object());
  ASSERT_EQ(list["data"]["terms"].size(), 1u);
  EXPECT_EQ(list["data"]["terms"][0]["sid"], sid);
  EXPECT_EQ(list["data"]["terms"][0]["kind"], "term");
  EXPECT_EQ(list["data"]["terms"][0]["alive"], true);

  const Json missing = call("term_read", {{"sid", "1"}});
  EXPECT_EQ(missing["code"], "not_found");
  EXPECT_EQ(missing["error"], "没有 0 号终端(可能已经关掉了)");
}

TEST_F(TerminalTunnelTest, SizesAndTitlesFollowTheArguments) {
  start_agent();
  struct Case {
    Json args;
    std::string by;
    int cols;
    int rows;
    std::string title;
  };
  const std::string seventy(70, 'x');
  const std::vector<Case> cases = {
      {{{"cols", 10}, {"rows", 1}, {"title", ""}}, "agent", 20, 5, "Tembrel 的终端"},
      {{{"cols", 1000}, {"rows", 500}, {"title", seventy}}, "owner", 400, 200, std::string(60, 'x')},
      {{{"cols", 80.5}, {"rows", "24"}, {"title", 5}}, "owner", 120, 32, "你 的终端"},
      {{{"cols", -5}}, "agent", 120, 32, "Tembrel 的终端"},
  };
  for (const auto& c : cases) {
    const Json r = call("term_open", c.args, c.by);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["size"], (Json{{"cols", c.cols}, {"rows", c.rows}})) << c.args.dump();
    EXPECT_EQ(r["data"]["title"], c.title) << c.args.dump();
    EXPECT_EQ(call("term_close", {{"sid", r["data"]["sid"]}})["ok"], true);
  }
}

TEST_F(TerminalTunnelTest, CursorPositionAndDeviceAttributeQueriesAreAnswered) {
  start_agent();
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  conn_->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  // The query goes out after a clear and "AB"; the answer comes back as the shell's input.
  type(sid, "printf '\\e[H\\e[2JAB\\e[6n'; read -rs -d R a; echo \"<${a#??}>\"");
  std::string out = read_until(sid, "<1;3>");
  EXPECT_NE(out.find("<1;3>"), std::string::npos) << out;
  // Split over two writes (two reads of the pty), and both device attribute forms.
  type(sid, "printf '\\e[H\\e[2JXYZ\\e[6'; sleep 0.3; printf 'n'; read -rs -d R a; echo \"<${a#??}>\"");
  out = read_until(sid, "<1;4>");
  EXPECT_NE(out.find("<1;4>"), std::string::npos) << out;
  type(sid, "printf '\\e[c'; read -rs -d c a; printf '\\e[0c'; read -rs -d c b; echo \"<${a#??}|${b#??}>\"");
  out = read_until(sid, "<?1;2|?1;2>");
  EXPECT_NE(out.find("<?1;2|?1;2>"), std::string::npos) << out;
  // A lone ESC at the end of a read is an ordinary sequence once the next read comes.
  type(sid, "printf 'A\\e'; sleep 0.3; printf '[31mRED\\e[0m-%s\\n' $((2+3))");
  out = read_until(sid, "ARED-5\n");
  EXPECT_NE(out.find("ARED-5\n"), std::string::npos) << out;
  // The queries never reached the watcher.
  const std::string frames = frames_text(sid);
  EXPECT_NE(frames.find("XYZ"), std::string::npos);
  EXPECT_EQ(frames.find("\x1b[6n"), std::string::npos);
  EXPECT_EQ(frames.find("\x1b[c"), std::string::npos);
  EXPECT_EQ(frames.find("\x1b[0c"), std::string::npos);
}

// The number of threads of this process.
int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(TerminalTunnelTest, AFloodOfQueriesFromAProgramThatReadsNothingPilesUpNoThreads) {
  start_agent();
  const auto sid = open();
  const int threads_before = thread_count();
  type(sid, "stty raw -echo; yes $'\\e[c' | head -c 400000; echo; echo FLOOD-$((1+1)); sleep 100");
  auto term = terminal(sid);
  int most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, thread_count());
    std::lock_guard lock(term->screen_mu);
    return term->screen.screen_text().find("FLOOD-2") != std::string::npos;
  }, 60s));
  EXPECT_LE(most, threads_before + 4);
}

TEST_F(TerminalTunnelTest, AlternateScreenShowsInReadAndSnapshotAndWatchFrames) {
  start_agent();
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  type(sid, "echo MAIN-$((1+1))");
  read_until(sid, "MAIN-2\n");
  conn_->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return !frames_text(sid).empty(); }));
  EXPECT_TRUE(frames_text(sid).starts_with("\x1b[0m\x1b[H\x1b[2J"));

  type(sid, "printf '\\e[?1049h\\e[HFULL-SCREEN\\e[?25l\\e[10;1H'; read -r x");
  const Json alt = read_until_data(sid, [](const Json& d) { return d["screen"] == "FULL-SCREEN"; });
  EXPECT_EQ(alt["screen"], "FULL-SCREEN") << alt.dump();
  EXPECT_EQ(alt["cursor"], (Json{{"col", 0}, {"row", 9}}));
  const std::string snap = hand::term_screen_snapshot(*terminal(sid));
  EXPECT_TRUE(snap.starts_with(std::string("\x1b[0m\x1b[H\x1b[2J") + "\x1b[?25l")) << snap;
  EXPECT_NE(snap.find("FULL-SCREEN"), std::string::npos);
  EXPECT_TRUE(snap.ends_with("\x1b[10;1H"));
  // The program's raw bytes went to the watcher as they came.
  EXPECT_TRUE(eventually([&] { return frames_text(sid).find("\x1b[?1049h") != std::string::npos; }));

  type(sid, "\rprintf '\\e[?1049l\\e[?25h'");
  const Json back = read_until_data(sid, [](const Json& d) {
    return d["screen"].get<std::string>().find("MAIN-2") != std::string::npos;
  });
  EXPECT_NE(back["screen"].get<std::string>().find("MAIN-2"), std::string::npos) << back.dump();
  EXPECT_EQ(back["cursor"]["row"].get<int>() < 9, true) << back.dump();
}

TEST_F(TerminalTunnelTest, ResizeReachesTheProgramsAndTheScreen) {
  start_agent();
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  type(sid, "stty size");
  EXPECT_NE(read_until(sid, "24 80").find("24 80"), std::string::npos);
  hand::resize_terminal(*terminal(sid), 30, 100);
  type(sid, "stty size");
  EXPECT_NE(read_until(sid, "30 100").find("30 100"), std::string::npos);
  const Json r = call("term_read", {{"sid", sid}});
  EXPECT_EQ(r["data"]["size"], (Json{{"cols", 100}, {"rows", 30}}));
}

TEST_F(TerminalTunnelTest, ExitIsReportedOnceWithItsCodeAndLeavesNothingBehind) {
  start_agent();
  const int fds_before = terminal_fds();
  const auto sid = open();
  const int pid = terminal(sid)->child->pid;
  EXPECT_TRUE(process_exists(pid));
  type(sid, "exit 7");
  auto exit_msg = conn_->wait_for_message([&](const ReceivedMessage& m) { return m.type() == "term_exit"; }, 30s);
  ASSERT_TRUE(exit_msg);
  EXPECT_EQ(exit_msg->data, R"({"code":7,"sid":)" + std::to_string(sid) + R"(,"t":"term_exit"})");

  // Even with a wait, a read of an ended terminal answers at once.
  const Json r = call("term_read", {{"sid", sid}, {"wait", 100}});
  EXPECT_EQ(r["data"]["alive"], false);
  EXPECT_EQ(r["data"]["exit_code"], 7);
  const Json list = call("term_list", Json::object());
  ASSERT_EQ(list["data"]["terms"].size(), 1u);
  EXPECT_EQ(list["data"]["terms"][0]["alive"], false);
  EXPECT_EQ(list["data"]["terms"][0]["exit_code"], 7);

  EXPECT_TRUE(eventually([&] { return !process_exists(pid) && terminal_fds() == fds_before; }));
  // Writing into an ended terminal is refused.
  auto err = hand::write_terminal(*terminal(sid), "echo\r");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "这个终端已经退出了");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(exits(sid).size(), 1u);
}

TEST_F(TerminalTunnelTest, AShellThatLetsGoOfItsTerminalEndsWithoutACodeAndIsStillReaped) {
  start_agent();
  const auto sid = open();
  const int pid = terminal(sid)->child->pid;
  // The same process goes on without the pty: the output ends long before the process. It
  // ignores the hang-up that closing the pty after the report sends, so it is still there when
  // the report comes, however late the test reads it.
  type(sid, "exec sh -c 'trap \"\" HUP; exec </dev/null >/dev/null 2>&1; sleep 6; exit 3'");
  auto exit_msg = conn_->wait_for_message([&](const ReceivedMessage& m) { return m.type() == "term_exit"; }, 30s);
  ASSERT_TRUE(exit_msg);
  EXPECT_EQ(exit_msg->json()["code"], nullptr);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(exits(sid).size(), 1u);
  EXPECT_EQ(call("term_read", {{"sid", sid}})["data"]["exit_code"], nullptr);
}

TEST_F(TerminalTunnelTest, CloseKillsTheShellAndItsJobsAndLeavesNoFd) {
  start_agent();
  const int fds_before = terminal_fds();
  const auto sid = open();
  const int pid = terminal(sid)->child->pid;
  type(sid, "sleep 1000 & echo \"b\"\"g=$!.\"");
  std::string out;
  std::smatch m;
  const std::regex bg_line("bg=([0-9]+)\\.");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::regex_search(out, m, bg_line) && std::chrono::steady_clock::now() < until) {
    out += call("term_read", {{"sid", sid}, {"wait", 0.5}})["data"]["output"].get<std::string>();
  }
  ASSERT_FALSE(m.empty()) << out;
  const int bg = std::stoi(m[1].str());
  ASSERT_TRUE(process_exists(bg));

  const Json r = call("term_close", {{"sid", sid}});
  EXPECT_EQ(r["data"], (Json{{"closed", sid}}));
  // Gone from the list at once; its exit is still reported.
  EXPECT_TRUE(call("term_list", Json::object())["data"]["terms"].empty());
  EXPECT_TRUE(conn_->wait_for_message(
      [&](const ReceivedMessage& m) { return m.type() == "term_exit" && m.json()["sid"] == sid; }, 30s));
  EXPECT_TRUE(eventually([&] { return !process_exists(pid) && !process_exists(bg) && terminal_fds() == fds_before; }))
      << terminal_fds() << " fds, before " << fds_before;
  EXPECT_EQ(call("term_close", {{"sid", sid}})["code"], "not_found");
}

TEST_F(TerminalTunnelTest, AWriteThatThePtyDoesNotTakeFailsAtItsDeadline) {
  start_agent();
  const auto sid = open();
  // The foreground program reads nothing and the input is raw (no line discipline dropping
  // the overflow): the pty's input fills up.
  type(sid, "stty raw -echo; sleep 60");
  read_until(sid, "sleep 60");
  std::optional<hand::OpError> err;
  {
    ScopedTimingScale fast(0.05);
    err = hand::write_terminal(*terminal(sid), std::string(1 << 20, 'a'));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "io");
  EXPECT_EQ(err->message, "写入终端失败:终端10秒没有读取输入");
  EXPECT_TRUE(call("term_read", {{"sid", sid}, {"wait", 1}})["data"]["alive"].get<bool>());
}

TEST_F(TerminalTunnelTest, EightLiveTerminalsAtMost) {
  start_agent();
  std::vector<std::uint32_t> sids;
  for (int i = 0; i < 8; ++i) sids.push_back(open({{"cols", 20}, {"rows", 5}}));
  const Json ninth = call("term_open", Json::object());
  EXPECT_EQ(ninth["code"], "bad_request");
  EXPECT_EQ(ninth["error"], "已经开了 8 个终端,请先关掉不用的(term_close)");
  // An ended terminal still listed does not count.
  type(sids[0], "exit");
  ASSERT_TRUE(eventually([&] { return !terminal(sids[0])->alive.load(); }));
  const Json now = call("term_open", Json::object());
  EXPECT_EQ(now["ok"], true) << now.dump();
  EXPECT_EQ(call("term_list", Json::object())["data"]["terms"].size(), 9u);
}

TEST_F(TerminalTunnelTest, AnExitedTerminalStaysListedUntilAnOpenTenMinutesAfterItsEnd) {
  start_agent();
  const auto sid = open();
  type(sid, "exit");
  ASSERT_TRUE(eventually([&] { return !terminal(sid)->alive.load(); }));
  const auto second = open();
  EXPECT_EQ(call("term_list", Json::object())["data"]["terms"].size(), 2u);
  {
    auto t = terminal(sid);
    std::lock_guard lock(t->exit_mu);
    *t->exited_at -= std::chrono::seconds(600);
  }
  // Listing prunes no terminal; the next open does.
  EXPECT_EQ(call("term_list", Json::object())["data"]["terms"].size(), 2u);
  const auto third = open();
  const Json list = call("term_list", Json::object());
  ASSERT_EQ(list["data"]["terms"].size(), 2u);
  EXPECT_EQ(list["data"]["terms"][0]["sid"], second);
  EXPECT_EQ(list["data"]["terms"][1]["sid"], third);
  EXPECT_EQ(call("term_read", {{"sid", sid}})["code"], "not_found");
}

TEST_F(TerminalTunnelTest, OddArgumentsAreReadAsAbsent) {
  start_agent();
  const Json odd_sizes{{"cols", 1e300}, {"rows", true}, {"title", Json::object()}};
  for (const Json& args : {Json::array(), Json("x"), odd_sizes}) {
    const Json r = call("term_open", args);
    ASSERT_EQ(r["ok"], true) << args.dump() << r.dump();
    EXPECT_EQ(r["data"]["size"], (Json{{"cols", 120}, {"rows", 32}}));
    EXPECT_EQ(r["data"]["title"], "Tembrel 的终端");
    const auto sid = r["data"]["sid"].get<std::uint64_t>();
    // The low 32 bits name the terminal; odd waits do not wait.
    for (const Json& wait : {Json(-1), Json(nullptr), Json::array(), Json(1e-300)}) {
      const Json read = call("term_read", {{"sid", sid + (std::uint64_t{1} << 32)}, {"wait", wait}});
      EXPECT_EQ(read["ok"], true) << read.dump();
    }
    EXPECT_EQ(call("term_close", {{"sid", sid}})["ok"], true);
  }
  EXPECT_EQ(call("term_read", Json::array())["error"], "没有 0 号终端(可能已经关掉了)");
}

TEST_F(TerminalTunnelTest, PolicyDecidesWhoMayOpen) {
  struct Case {
    hand::CommandPolicy policy;
    std::string by;
    std::string error;  // empty: opens
  };
  const std::vector<Case> cases = {
      {hand::CommandPolicy::off, "owner", "用户在「Tembrel助手」里关闭了运行命令和终端"},
      {hand::CommandPolicy::ask, "agent", "用户没有同意打开终端"},  // no desktop window to ask
      {hand::CommandPolicy::ask, "owner", ""},
  };
  start_agent();
  for (const auto& c : cases) {
    hand::apply_settings_change(*core(), [&](hand::Config& cfg) { cfg.commands = c.policy; });
    const Json r = call("term_open", {{"cwd", c.policy == hand::CommandPolicy::off ? "/nonexistent/x" : ""}}, c.by);
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << r.dump();
    } else {
      EXPECT_EQ(r["code"], "denied");
      EXPECT_EQ(r["error"], c.error);
    }
  }
  // A refused folder comes before the question.
  const Json bad = call("term_open", {{"cwd", "/"}}, "agent");
  EXPECT_EQ(bad["code"], "denied");
  EXPECT_NE(bad["error"], "用户没有同意打开终端");
}

TEST_F(TerminalTunnelTest, LongOutputKeepsItsEndOnACharacterBoundary) {
  start_agent();
  const auto sid = open();
  // 156,000 bytes of lines of three-byte characters, cut to its last 49,152 bytes.
  type(sid, "yes 中文字符 | head -n 12000; echo END-$((6*7))");
  auto term = terminal(sid);
  // Awaited in the output itself: the screen is fed first, and the line's end may come in a
  // later read of the pty.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(term->output_mu);
    return term->output.find("END-42\n") != std::string::npos;
  }));
  const Json r = call("term_read", {{"sid", sid}});
  const std::string out = r["data"]["output"];
  EXPECT_EQ(r["data"]["output_truncated"], true);
  EXPECT_LE(out.size(), 49152u);
  EXPECT_GT(out.size(), 49000u);
  EXPECT_TRUE(out.starts_with("中") || out.starts_with("文") || out.starts_with("字") || out.starts_with("符") ||
              out.starts_with("\n")) << out.substr(0, 12);
  EXPECT_NE(out.find("END-42\n"), std::string::npos);
  // Characters split between two reads of the pty came out whole.
  EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(call("term_read", {{"sid", sid}})["data"]["output_truncated"], false);
}

// End to end: a watch that starts while the program's output stopped inside a
// character, and one that starts while the cursor waits to wrap. The watcher, fed the snapshot
// and the live frames after it, shows what the terminal shows.
TEST_F(TerminalTunnelTest, AWatchStartedMidCharacterOrAtAPendingWrapShowsWhatTheTerminalShows) {
  start_agent();
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  auto term = terminal(sid);
  // The watcher's screen: the frames from the last snapshot on.
  const auto watcher_text = [&] {
    const std::vector<std::string> got = frames(sid);
    std::size_t from = got.size();
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].starts_with(hand::SCREEN_RESET_PREFIX)) from = i;
    hand::vt::Emulator watcher(24, 80);
    for (std::size_t i = from; i < got.size(); ++i) watcher.feed(got[i]);
    return watcher.screen_text();
  };
  const auto terminal_text = [&] {
    std::lock_guard lock(term->screen_mu);
    return term->screen.screen_text();
  };
  const auto watch_when = [&](const std::function<bool(const hand::vt::Emulator&)>& ready) {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(term->screen_mu);
      return ready(term->screen);
    }));
    const std::size_t before = frames(sid).size();
    conn_->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
    ASSERT_TRUE(eventually([&] { return frames(sid).size() > before; }));
  };

  type(sid, "printf 'x\\344\\270'; sleep 2; printf '\\255\\346\\226\\207y\\n'");
  watch_when([](const hand::vt::Emulator& e) { return e.pending_input() == "\xe4\xb8"; });
  EXPECT_TRUE(frames(sid).back().ends_with("\xe4\xb8"));
  read_until(sid, "x中文y\n");
  EXPECT_TRUE(eventually([&] { return watcher_text() == terminal_text(); })) << watcher_text();
  EXPECT_NE(watcher_text().find("\nx中文y\n"), std::string::npos) << watcher_text();
  conn_->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", false}});

  type(sid, "printf '\\e[H\\e[2J%s' $(printf 'p%.0s' {1..80}); sleep 2; echo next");
  watch_when([](const hand::vt::Emulator& e) {
    return e.screen().cursor().pending_wrap && e.screen_text().find(std::string(80, 'p')) != std::string::npos;
  });
  read_until(sid, "next\n");
  EXPECT_TRUE(eventually([&] { return watcher_text() == terminal_text(); })) << watcher_text();
  EXPECT_NE(watcher_text().find(std::string(80, 'p') + "next"), std::string::npos) << watcher_text();
}

// Watches that start while a program floods the terminal: each snapshot holds the output up
// to some point and the live frames after it carry exactly the rest, so the numbers a watcher
// sees never repeat (a chunk in the snapshot and again after it) and never skip (a chunk
// queued before the snapshot that was built without it).
TEST_F(TerminalTunnelTest, WatchesStartedWhileOutputFloodsSeeEveryLineOnceAfterTheirSnapshot) {
  start_agent();
  const auto sid = open({{"cols", 80}, {"rows", 24}});
  std::ofstream(work() / "flow.sh") << "i=0\n"
                                       "while [ ! -e stop ]; do seq $((i+1)) $((i+2000)); i=$((i+2000)); done\n"
                                       "echo flow-ended\n";
  type(sid, "bash flow.sh");
  ASSERT_TRUE(eventually([&] { return terminal(sid)->output_seq.load() > 100; }));
  const auto watches = watch_again_and_again(*conn_, sid, 40);
  std::ofstream(work() / "stop") << "";
  read_until(sid, "flow-ended\n");

  int snapshots = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const auto seen = from_snapshot(watches[i]);
    if (!seen) continue;
    ++snapshots;
    hand::vt::Emulator watcher(24, 80);
    watcher.feed(seen->front());
    // The watcher's lines: the snapshot's, the cursor's row going on with what follows.
    std::string text = watcher.screen_text();
    if (watcher.cursor().col == 0) text += '\n';
    for (std::size_t f = 1; f < seen->size(); ++f) text += (*seen)[f];
    std::erase(text, '\r');
    std::size_t numbered = 0;
    EXPECT_EQ(numbering_fault(text, "", &numbered), "") << "watch " << i;
    EXPECT_GT(numbered, 0u) << "watch " << i;
  }
  EXPECT_GT(snapshots, 0);
}

}  // namespace
