// Typing into terminals and watching them, end to end: the fake server's calls, messages and
// kind 3 frames through the real tunnel to a real bash on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "access/confirm.h"
#include "sessions/job.h"
#include "ops/session_registry.h"
#include "jobs/stop_all.h"
#include "settings/settings.h"
#include "support/terminal_fixture.h"
#include "term/keys.h"
#include "sessions/terminal.h"
#include "tunnel/run_loop.h"
#include "util/utf8.h"

namespace {

using hand::Json;
using namespace hand::test;
using namespace std::chrono_literals;

const std::string RESET_PREFIX("\x1b[0m\x1b[H\x1b[2J", 11);

std::string kind3(std::uint32_t sid, const std::string& payload) {
  std::string f(1, '\x03');
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((sid >> shift) & 0xff));
  return f + payload;
}

class TerminalInputTest : public TerminalFixture {
 protected:
  void start_agent(hand::CommandPolicy policy = hand::CommandPolicy::auto_run) {
    ASSERT_TRUE(connect_agent(policy, [&](hand::Core& c) {
      c->ui_present.store(true);
      events_.emplace(c->events.subscribe());
    }));
  }
  bool online() {
    return eventually([&] { return std::holds_alternative<hand::StatusOnline>(hand::status_snapshot(*core())); });
  }
  // A new terminal opened by the owner (never asked about); its sid.
  std::uint32_t open(Json args = Json::object()) { return TerminalFixture::open(std::move(args), "owner"); }
  std::string screen(std::uint32_t sid) {
    auto t = terminal(sid);
    std::lock_guard lock(t->screen_mu);
    return t->screen.screen_text();
  }
  bool screen_shows(std::uint32_t sid, const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return screen(sid).find(text) != std::string::npos; }, timeout);
  }
  static std::string joined(const std::vector<std::string>& parts, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) out += parts[i];
    return out;
  }
  void set_settings(const std::function<void(hand::Config&)>& change) {
    EXPECT_FALSE(hand::apply_settings_change(*core(), change));
  }
  // The next confirmation the agent asks for.
  std::optional<hand::ConfirmRequest> next_confirm(std::chrono::milliseconds timeout = 30s) {
    std::optional<hand::ConfirmRequest> found;
    eventually(
        [&] {
          for (auto r = events_->try_recv(); r.kind != hand::Broadcast<hand::HandEvent>::Received::Kind::empty;
               r = events_->try_recv()) {
            if (r.kind != hand::Broadcast<hand::HandEvent>::Received::Kind::value) continue;
            if (auto* c = std::get_if<hand::EvConfirm>(&*r.value)) {
              found = c->request;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  // The newest activity-log entry of a refused line: its summary is the line on the screen,
  // the prompt in front of the text (unlike the call's own entry). With `exact`, the entry
  // whose summary is `text`.
  std::optional<hand::LogEntry> logged(const std::string& text, bool exact = false) {
    std::optional<hand::LogEntry> found;
    eventually([&] {
      std::lock_guard lock(core()->log_mu);
      for (const auto& e : core()->log) {
        if (exact ? e.summary == text : e.summary.ends_with(text) && e.summary.size() > text.size()) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The bytes as od prints them, each as two hex digits, one blank between.
  static std::string hex_of(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", c);
      hex += std::string(hex.empty() ? "" : " ") + buf;
    }
    return hex;
  }
  // Types `keys` while a program in raw mode (after `setup`) reads `count` bytes and prints
  // them with od; the bytes it received, as hex.
  std::string bytes_received(std::uint32_t sid, const std::string& setup, std::size_t count, const Json& keys) {
    // A raw terminal hands every byte to the program: the line discipline keeps none back.
    const std::string cmd = setup + "stty raw -echo -iexten; printf 'KE''YS\\n'; head -c " + std::to_string(count) +
                            " | od -An -tx1 -v; printf 'DO''NE\\n'; stty sane";
    Json r = call("term_send", {{"sid", sid}, {"text", cmd}, {"enter", true}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    std::string all = r["data"]["output"];
    if (!screen_shows(sid, "KEYS")) return "program not started";
    r = call("term_send", {{"sid", sid}, {"keys", keys}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    all = read_until(sid, "DONE", all + r["data"]["output"].get<std::string>());
    std::string seen;
    if (const auto s = all.find("KEYS\n"), e = all.find("DONE"); s != std::string::npos && e != std::string::npos) {
      seen = all.substr(s + 5, e - s - 5);
    }
    std::istringstream words(seen);
    std::string hex;
    for (std::string w; words >> w;) hex += (hex.empty() ? "" : " ") + w;
    return hex;
  }

  std::optional<hand::Broadcast<hand::HandEvent>::Receiver> events_;
};

// Every named key, through term_send, reaches the program on the terminal unchanged.
TEST_F(TerminalInputTest, EveryKeyReachesTheShellByteForByte) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  const char* names[] = {"enter",  "return", "tab",    "esc",       "escape", "backspace", "space",  "up",
                         "down",   "right",  "left",   "home",      "end",    "pageup",    "page-up", "pagedown",
                         "page-down", "del", "delete", "f1",        "f2",     "f3",        "f4",     "f10",
                         "ctrl-a", "ctrl-c", "ctrl-d", "ctrl-e",    "ctrl-g", "ctrl-k",    "ctrl-l", "ctrl-o",
                         "ctrl-r", "ctrl-u", "ctrl-w", "ctrl-x",    "ctrl-z", "Page_Up",   "CTRL_C"};
  std::string want;
  Json keys = Json::array();
  for (const char* n : names) {
    want += std::string(*hand::key_bytes(n));
    keys.push_back(n);
  }
  EXPECT_EQ(bytes_received(sid, "", want.size(), keys), hex_of(want));
}

// A program that switched on application cursor keys gets their ESC O form, and the usual
// form again once it switched them off.
TEST_F(TerminalInputTest, CursorKeysFollowTheProgramsApplicationMode) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  const Json keys = Json::array({"up", "down", "right", "left", "home", "end", "pageup", "f1"});
  const std::pair<std::string, std::string> modes[] = {
      {"printf '\\033[?1h'; ", "\x1bOA\x1bOB\x1bOC\x1bOD\x1bOH\x1bOF\x1b[5~\x1bOP"},
      {"printf '\\033[?1l'; ", "\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F\x1b[5~\x1bOP"},
  };
  for (const auto& [setup, want] : modes) EXPECT_EQ(bytes_received(sid, setup, want.size(), keys), hex_of(want)) << setup;
}

// A progress line erased from the first column of its continuation: the prompt written there
// is checked alone, not joined to the progress text above (which matches the sudo rule).
TEST_F(TerminalInputTest, APromptOverAnErasedContinuationIsCheckedAlone) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open({{"cols", 40}});
  const std::string xs(40, 'x');
  Json r = call("term_send", {{"sid", sid}, {"text", "printf '\\163udo %s\\r\\033[K' " + xs}, {"enter", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(screen_shows(sid, "sudo " + xs.substr(5)));
  r = call("term_send", {{"sid", sid}, {"text", "echo fine_$((2*4))"}, {"enter", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(read_until(sid, "fine_8", r["data"]["output"]).find("fine_8"), std::string::npos);
}

// A wide character that would start in the last column goes on to the next row. The line asked
// about is the line typed, with no space where it wrapped: in `cat` (the line discipline's
// echo) and at bash's prompt (readline writes a space there and erases it); a space typed into
// that column stays. Under "auto" such a line no longer matches the sudo rule.
TEST_F(TerminalInputTest, ALineWhereAWideCharacterWrappedIsCheckedAsTyped) {
  ASSERT_NO_FATAL_FAILURE(start_agent(hand::CommandPolicy::ask));
  const std::uint32_t sid = open({{"cols", 80}});
  ASSERT_TRUE(eventually([&] { return screen(sid).ends_with("#"); }));
  std::string prompt;
  int col = 0;
  {
    auto t = terminal(sid);
    std::lock_guard lock(t->screen_mu);
    prompt = t->screen.cursor_line_text();
    col = t->screen.cursor().col;
  }
  ASSERT_GT(col, 0);
  ASSERT_LT(col, 60);
  // Types the line with Enter and allows it; the line asked about.
  const auto asked = [&](const std::string& text) {
    const std::uint32_t id = call_later("term_send", {{"sid", sid}, {"text", text}, {"enter", true}, {"wait", 0.2}});
    const auto req = next_confirm();
    if (!req) return std::string("(not asked)");
    hand::answer_confirmation(*core(), req->id, true);
    EXPECT_EQ(result_of(id)["ok"], true) << text;
    return req->command;
  };
  const auto xs = [](int n) { return std::string(static_cast<std::size_t>(n), 'x'); };
  // At the prompt: 中 would start in column 80.
  const std::string wrapped = "echo " + xs(69 - col) + " sudo中文";
  EXPECT_EQ(asked(wrapped), prompt + " " + wrapped);
  EXPECT_TRUE(screen_shows(sid, "\n" + xs(69 - col) + " sudo中文\n"));
  const std::string spaced = "echo " + xs(74 - col) + " 中文";
  EXPECT_EQ(asked(spaced), prompt + " " + spaced);
  EXPECT_TRUE(screen_shows(sid, "\n" + xs(74 - col) + " 中文\n"));
  // In cat, from the first column.
  EXPECT_EQ(asked("cat"), prompt + " cat");
  const std::pair<std::string, std::string> cat_lines[] = {
      {xs(74) + " sudo中文", xs(74) + " sudo中文"},
      {xs(73) + " sudo中文", xs(73) + " sudo中文"},
      {xs(70) + " rm -rf /中文目录", xs(70) + " rm -rf /中文目录"},
  };
  for (const auto& [typed, line] : cat_lines) EXPECT_EQ(asked(typed), line);
  // Under "auto" the line runs without a question, as with one x fewer.
  set_settings([](hand::Config& c) { c.commands = hand::CommandPolicy::auto_run; });
  for (const int n : {74, 73}) {
    const Json r =
        call("term_send", {{"sid", sid}, {"text", xs(n) + " sudo中文_" + std::to_string(n)}, {"enter", true}, {"wait", 0.2}});
    EXPECT_EQ(r["ok"], true) << r.dump();
  }
  EXPECT_FALSE(next_confirm(100ms));
  ASSERT_EQ(call("term_send", {{"sid", sid}, {"keys", Json::array({"ctrl-d"})}})["ok"], true);
}

// A narrower or wider terminal lays the lines out again: nothing is cut from a printed line nor
// from the line being typed, which is checked whole after the resize (in cat, which draws
// nothing again).
TEST_F(TerminalInputTest, AResizedTerminalKeepsItsLinesWhole) {
  ASSERT_NO_FATAL_FAILURE(start_agent(hand::CommandPolicy::ask));
  const std::uint32_t sid = open({{"cols", 80}});
  std::string line;
  for (int i = 0; i < 88; ++i) hand::append_utf8(line, static_cast<char32_t>(0x4E00 + i));
  write_bytes(work() / "cjk.txt", line + "\n");
  const auto allow_next = [&] {
    const auto req = next_confirm();
    if (req) hand::answer_confirmation(*core(), req->id, true);
    return req ? req->command : std::string("(not asked)");
  };
  const auto resize = [&](int cols) {
    conn_->send_json({{"t", "term_resize"}, {"sid", sid}, {"cols", cols}, {"rows", 24}});
    return eventually([&] {
      auto t = terminal(sid);
      std::lock_guard lock(t->screen_mu);
      return t->screen.cols() == cols;
    });
  };
  std::uint32_t id = call_later("term_send", {{"sid", sid}, {"text", "cat cjk.txt; cat"}, {"enter", true}});
  allow_next();
  ASSERT_EQ(result_of(id)["ok"], true);
  ASSERT_TRUE(eventually([&] { return screen(sid).ends_with("\n" + line); }));
  const std::string typed = std::string(78, 'x') + "sudo id";
  ASSERT_EQ(call("term_send", {{"sid", sid}, {"text", typed}, {"wait", 0.2}})["ok"], true);
  for (const int cols : {79, 81, 37}) {
    ASSERT_TRUE(resize(cols));
    EXPECT_NE(screen(sid).find("\n" + line + "\n"), std::string::npos) << cols << ": " << screen(sid);
    EXPECT_NE(screen(sid).find("\n" + typed), std::string::npos) << cols << ": " << screen(sid);
  }
  id = call_later("term_send", {{"sid", sid}, {"keys", Json::array({"enter"})}, {"wait", 0.2}});
  EXPECT_EQ(allow_next(), typed);
  EXPECT_EQ(result_of(id)["ok"], true);
  ASSERT_EQ(call("term_send", {{"sid", sid}, {"keys", Json::array({"ctrl-d"})}})["ok"], true);
}

TEST_F(TerminalInputTest, TextRunsAndTheAnswerShowsTheSettledOutput) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  // Two lines in one text: both are checked and run, in order.
  const Json r = call("term_send", {{"sid", sid}, {"text", "echo one_$((1+1))\r\necho two_$((2+2))\n"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string out = read_until(sid, "two_4", r["data"]["output"]);
  EXPECT_LT(out.find("one_2"), out.find("two_4")) << out;
  EXPECT_EQ(r["data"]["sid"], sid);
  EXPECT_EQ(r["data"]["alive"], true);

  // Bad arguments: nothing is typed.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"sid", std::to_string(sid)}, {"text", "x"}}, "not_found"},
      {Json{{"sid", sid}, {"keys", Json{{"enter", true}}}}, "bad_request"},
      {Json{{"sid", sid}, {"text", 7}, {"enter", "true"}}, "bad_request"},
      {Json{{"sid", sid}, {"text", "never_typed"}, {"keys", Json::array({"enter", "f5"})}}, "bad_request"},
      {Json::array({sid}), "not_found"},
  };
  for (const auto& [args, code] : refused) {
    const Json f = call("term_send", args);
    EXPECT_EQ(f["ok"], false) << args.dump();
    EXPECT_EQ(f["code"], code) << f.dump();
  }
  EXPECT_EQ(screen(sid).find("never_typed"), std::string::npos);
}

// A line wider than the terminal wraps on the screen and is still checked as one line.
TEST_F(TerminalInputTest, AskConfirmsEveryLineAndAWrappedLineAsOne) {
  ASSERT_NO_FATAL_FAILURE(start_agent(hand::CommandPolicy::ask));
  const std::uint32_t sid = open({{"cols", 20}});
  const std::string xs(50, 'x');
  const std::uint32_t id = call_later("term_send", {{"sid", sid}, {"text", "echo " + xs + "_$((2*3))"}, {"enter", true}});
  auto req = next_confirm();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, "term");
  EXPECT_TRUE(req->command.ends_with(" echo " + xs + "_$((2*3))")) << req->command;
  EXPECT_EQ(req->command.find('\n'), std::string::npos);
  EXPECT_EQ(req->cwd, work().string());
  EXPECT_EQ(req->reason, "Tembrel要在终端里执行:你设置了每条命令都要确认");
  hand::answer_confirmation(*core(), req->id, true);
  Json r = result_of(id);
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(read_until(sid, "x_6\n", r["data"]["output"]).find(xs + "_6\n"), std::string::npos);

  // Refused: the line is cancelled with Ctrl+C and nothing after it is typed.
  const std::uint32_t id2 = call_later("term_send", {{"sid", sid}, {"text", "echo no_$((3*3))\necho after_$((4*4))\n"}});
  req = next_confirm();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->command.ends_with("echo no_$((3*3))")) << req->command;
  hand::answer_confirmation(*core(), req->id, false);
  r = result_of(id2);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "denied");
  EXPECT_EQ(r["error"],
            "这一行要用户在「Tembrel助手」里确认(你设置了每条命令都要确认),用户没有同意(或者 60 秒内没有回应),"
            "已经用 Ctrl+C 取消。换一种更安全的做法,或者请用户自己执行");
  ASSERT_TRUE(screen_shows(sid, "echo no_$((3*3))^C"));
  const auto entry = logged("echo no_$((3*3))");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->by, "agent");
  EXPECT_EQ(entry->op, "term_send");
  EXPECT_FALSE(entry->ok);
  EXPECT_EQ(entry->error, "没有得到确认,已取消");
  std::this_thread::sleep_for(300ms);
  const std::string s = screen(sid);
  EXPECT_EQ(s.find("no_9"), std::string::npos) << s;
  EXPECT_EQ(s.find("after_"), std::string::npos) << s;

  // Under "ask" an empty prompt asks too; the owner's keystrokes are asked about as the page's.
  conn_->send_binary(kind3(sid, "\r"));
  req = next_confirm();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->command.ends_with("#")) << req->command;
  EXPECT_EQ(req->reason, "网页上要在终端里执行:你设置了每条命令都要确认");
  hand::answer_confirmation(*core(), req->id, true);
  conn_->send_binary(kind3(sid, "echo owner_$((5*5))\r"));
  req = next_confirm();
  ASSERT_TRUE(req);
  hand::answer_confirmation(*core(), req->id, true);
  EXPECT_NE(read_until(sid, "owner_25").find("owner_25"), std::string::npos);
}

TEST_F(TerminalInputTest, CommandsOffRefusesTheLineAndCancelsIt) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  set_settings([](hand::Config& c) { c.commands = hand::CommandPolicy::off; });
  Json r = call("term_send", {{"sid", sid}, {"text", "echo off_$((6*6))"}, {"enter", true}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], "denied");
  EXPECT_EQ(r["error"], "用户在「Tembrel助手」里关闭了运行命令");
  ASSERT_TRUE(screen_shows(sid, "echo off_$((6*6))^C"));
  const auto entry = logged("echo off_$((6*6))");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->error, "没有得到确认,已取消");
  // Keys without a line end still reach the shell.
  r = call("term_send", {{"sid", sid}, {"text", "echo typed_only"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(screen_shows(sid, " echo typed_only"));
  // The shell was never asked to run the line.
  EXPECT_EQ(screen(sid).find("off_36"), std::string::npos);
}

TEST_F(TerminalInputTest, ARiskyLineIsAskedAboutAndRefused) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  // bash takes the rule's match for a comment: the line is harmless should it ever run.
  const std::uint32_t id = call_later("term_send", {{"sid", sid}, {"text", "echo risky_$((7*7)) # sudo id\n"}});
  auto req = next_confirm();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->kind, "term");
  EXPECT_EQ(req->reason, "Tembrel要在终端里执行:要用管理员权限(sudo)");
  hand::answer_confirmation(*core(), req->id, false);
  const Json r = result_of(id);
  EXPECT_EQ(r["code"], "denied");
  EXPECT_EQ(r["error"],
            "这一行要用户在「Tembrel助手」里确认(要用管理员权限(sudo)),用户没有同意(或者 60 秒内没有回应),"
            "已经用 Ctrl+C 取消。换一种更安全的做法,或者请用户自己执行");
  ASSERT_TRUE(screen_shows(sid, "# sudo id^C"));
  EXPECT_EQ(screen(sid).find("risky_49"), std::string::npos);
}

TEST_F(TerminalInputTest, AWatchSendsTheSnapshotThenLiveFramesOfOwnerInput) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  conn_->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return !frames(sid).empty(); }));
  EXPECT_TRUE(frames(sid)[0].starts_with(RESET_PREFIX));
  EXPECT_NE(frames(sid)[0].find(work().filename().string()), std::string::npos);  // the prompt

  conn_->send_binary(kind3(sid, "echo owner_$((8*8))\r"));
  EXPECT_TRUE(eventually([&] { return joined(frames(sid), 1).find("owner_64") != std::string::npos; }));
  EXPECT_NE(read_until(sid, "owner_64").find("owner_64"), std::string::npos);
  // The live frames are the raw output: no other snapshot came.
  for (std::size_t i = 1; i < frames(sid).size(); ++i) EXPECT_FALSE(frames(sid)[i].starts_with(RESET_PREFIX));

  // "on" other than JSON true ends the watch.
  conn_->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", "true"}});
  std::this_thread::sleep_for(200ms);
  const std::size_t n = frames(sid).size();
  conn_->send_binary(kind3(sid, "echo quiet_$((9*9))\r"));
  EXPECT_NE(read_until(sid, "quiet_81").find("quiet_81"), std::string::npos);
  EXPECT_EQ(frames(sid).size(), n);
}

TEST_F(TerminalInputTest, PauseDropsOwnerInputHoldsFramesAndResumeSendsTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  conn_->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return !frames(sid).empty(); }));
  Json r = call("term_send", {{"sid", sid}, {"text", "sleep 1; echo late_$((10*10))"}, {"enter", true}, {"wait", 0.2}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  set_settings([](hand::Config& c) { c.paused = true; });
  std::this_thread::sleep_for(100ms);
  const std::size_t n = frames(sid).size();

  conn_->send_binary(kind3(sid, "echo dropped_$((11*11))\r"));
  const auto entry = logged("(已暂停,输入被丢弃)", true);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->by, "owner");
  EXPECT_EQ(entry->op, "term_send");
  EXPECT_FALSE(entry->ok);
  EXPECT_EQ(entry->error, std::nullopt);
  r = call("term_send", {{"sid", sid}, {"text", "echo refused"}, {"enter", true}});
  EXPECT_EQ(r["code"], "paused");

  ASSERT_TRUE(screen_shows(sid, "late_100"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames(sid).size(), n);
  EXPECT_EQ(screen(sid).find("dropped_"), std::string::npos);

  set_settings([](hand::Config& c) { c.paused = false; });
  ASSERT_TRUE(eventually([&] { return frames(sid).size() == n + 1; }));
  const std::string snap = frames(sid)[n];
  EXPECT_TRUE(snap.starts_with(RESET_PREFIX));
  EXPECT_NE(snap.find("late_100"), std::string::npos);
}

TEST_F(TerminalInputTest, TheTunnelSessionsEndEndsTheWatchAndAClosedTerminalTakesNoInput) {
  ScopedTimingScale fast(0.05);  // the reconnection's back-off
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  conn_->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return !frames(sid).empty(); }));
  auto first = conn_;
  first->act(ServerAction::drop());
  conn_ = server.wait_for_connection(1);
  ASSERT_TRUE(conn_);
  ASSERT_TRUE(eventually([&] { return !terminal(sid)->watched.load(); }));
  ASSERT_TRUE(online());

  conn_->send_binary(kind3(sid, "echo again_$((12*12))\r"));
  EXPECT_NE(read_until(sid, "again_144").find("again_144"), std::string::npos);
  EXPECT_TRUE(frames(sid).empty());

  conn_->send_json({{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return !frames(sid).empty(); }));
  EXPECT_TRUE(frames(sid)[0].starts_with(RESET_PREFIX));

  auto t = terminal(sid);
  ASSERT_EQ(call("term_close", {{"sid", sid}})["ok"], true);
  ASSERT_TRUE(conn_->wait_for_message([&](const ReceivedMessage& m) { return m.type() == "term_exit" && m.json()["sid"] == sid; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(t->input_mu);
    return t->input == nullptr;
  }));
  // Frames for the closed terminal go nowhere.
  conn_->send_binary(kind3(sid, "echo gone\r"));
  EXPECT_EQ(call("term_send", {{"sid", sid}, {"text", "x"}})["code"], "not_found");
}

TEST_F(TerminalInputTest, AnExitedTerminalDropsKeystrokesAndRefusesInput) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  const std::uint32_t id = call_later("term_send", {{"sid", sid}, {"text", "exit 3"}, {"enter", true}});
  ASSERT_TRUE(conn_->wait_for_message([&](const ReceivedMessage& m) { return m.type() == "term_exit" && m.json()["sid"] == sid; }));
  result_of(id);
  auto t = terminal(sid);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(t->input_mu);
    return t->input == nullptr;
  }));
  auto log_size = [&] {
    std::lock_guard lock(core()->log_mu);
    return core()->log.size();
  };
  auto sends_logged = [&] {
    std::lock_guard lock(core()->log_mu);
    return std::count_if(core()->log.begin(), core()->log.end(), [](const auto& e) { return e.op == "term_send"; });
  };
  // A call's entry is written after its answer: the "exit 3" call's is awaited first.
  ASSERT_TRUE(eventually([&] { return sends_logged() == 1; }));
  const std::size_t logged_before = log_size();
  conn_->send_binary(kind3(sid, "echo late\r"));
  const Json r = call("term_send", {{"sid", sid}, {"text", "echo late"}, {"enter", true}});
  EXPECT_EQ(r["code"], "bad_request");
  EXPECT_EQ(r["error"], "这个终端已经退出了");
  // Only the call's own entry: the keystrokes left no trace.
  EXPECT_TRUE(eventually([&] { return log_size() >= logged_before + 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_size(), logged_before + 1);
}

TEST_F(TerminalInputTest, ResizeClampsAndTheShellSeesTheSize) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  auto size = [&] {
    auto t = terminal(sid);
    std::lock_guard lock(t->screen_mu);
    return std::pair{t->screen.rows(), t->screen.cols()};
  };
  const std::tuple<Json, int, int> table[] = {
      {Json{{"cols", 10}, {"rows", 500}}, 200, 20},
      {Json{{"cols", 1000}, {"rows", 0}}, 5, 400},
      {Json{{"cols", 100}, {"rows", 30}}, 30, 100},
      {Json{{"cols", "100"}}, 24, 80},
      {Json{{"cols", 100.0}, {"rows", -3}}, 24, 80},
      {Json{{"cols", 132}, {"rows", 43}}, 43, 132},
  };
  for (const auto& [args, rows, cols] : table) {
    Json msg = args;
    msg["t"] = "term_resize";
    msg["sid"] = sid;
    conn_->send_json(msg);
    EXPECT_TRUE(eventually([&] { return size() == std::pair{rows, cols}; })) << args.dump();
  }
  const Json r = call("term_send", {{"sid", sid}, {"text", "echo size_$(stty size | tr ' ' x)"}, {"enter", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(read_until(sid, "size_43x132", r["data"]["output"]).find("size_43x132"), std::string::npos);

  // A command's sid and unknown sids change nothing.
  const Json job = call("run", {{"command", "sleep 5"}, {"background", true}});
  const std::uint32_t job_sid = job["data"]["sid"].get<std::uint32_t>();
  conn_->send_json({{"t", "term_resize"}, {"sid", job_sid}, {"cols", 50}, {"rows", 10}});
  conn_->send_json({{"t", "term_resize"}, {"sid", 4242}, {"cols", 50}, {"rows", 10}});
  conn_->send_json({{"t", "term_resize"}, {"sid", "x"}});
  EXPECT_EQ(call("term_list", Json::object())["ok"], true);
  EXPECT_EQ(size(), (std::pair{43, 132}));
}

// A program that answers a size change at once, before anything else, draws for the new size;
// what it draws lands on the new screen model, never on the old one.
TEST_F(TerminalInputTest, AProgramRedrawingAtOnceOnResizeDrawsIntoTheNewScreen) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open({{"cols", 80}, {"rows", 24}});
  // On every size change: a Z in the bottom right corner of the new size.
  const auto script = work() / "corner.py";
  write_bytes(script,
              "import os, signal, sys\n"
              "def corner(*_):\n"
              "    cols, rows = os.get_terminal_size(1)\n"
              "    sys.stdout.write('\\x1b[%d;%dHZ' % (rows, cols))\n"
              "    sys.stdout.flush()\n"
              "signal.signal(signal.SIGWINCH, corner)\n"
              "print('REA' + 'DY', flush=True)\n"
              "while True:\n"
              "    signal.pause()\n");
  ASSERT_EQ(call("term_send", {{"sid", sid}, {"text", "python3 " + script.string()}, {"enter", true}})["ok"], true);
  ASSERT_TRUE(screen_shows(sid, "READY"));
  const auto cell = [&](int y, int x) {
    auto t = terminal(sid);
    std::lock_guard lock(t->screen_mu);
    const hand::vt::Grid& g = t->screen.screen().active();
    return y < g.rows() && x < g.cols() ? g.row(y).cells[static_cast<std::size_t>(x)].cp : char32_t{0};
  };
  for (const auto& [rows, cols] : {std::pair{30, 100}, std::pair{20, 60}, std::pair{43, 132}}) {
    conn_->send_json({{"t", "term_resize"}, {"sid", sid}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(eventually([&] { return cell(rows - 1, cols - 1) == U'Z'; })) << rows << "x" << cols;
  }
  ASSERT_EQ(call("term_send", {{"sid", sid}, {"keys", Json::array({"ctrl-c"})}})["ok"], true);
}

// Frames and calls a hostile server may send: the agent answers or drops them and goes on.
TEST_F(TerminalInputTest, HostileInputIsDroppedOrRefusedAndWritesNeverHang) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const std::uint32_t sid = open();
  for (std::uint32_t bad : {0u, 4242u, 0xffffffffu}) conn_->send_binary(kind3(bad, "echo nowhere\r"));
  conn_->send_binary(std::string("\x03\x00\x00", 3));       // too short
  conn_->send_binary(kind3(sid, ""));                       // empty: nothing typed
  for (int i = 0; i < 200; ++i) conn_->send_binary(kind3(sid, "a"));
  conn_->send_binary(kind3(sid, "\x15"));  // Ctrl+U clears the typed a's
  // The owner's keystrokes are typed in order: once this line ran, all of the above is typed.
  conn_->send_binary(kind3(sid, "echo typed_$((5*5))\r"));
  ASSERT_NE(read_until(sid, "typed_25").find("typed_25"), std::string::npos);
  conn_->send_json({{"t", "term_watch"}, {"sid", -1}, {"on", true}});
  conn_->send_json({{"t", "term_watch"}, {"sid", Json::array()}, {"on", true}});

  // A big text into a program that reads it all.
  // Only once the terminal is raw: a line longer than the line buffer is cut short before that.
  Json r = call("term_send", {{"sid", sid}, {"text", "stty raw -echo; echo raw_$((6*7)); head -c 4194304 >/dev/null; stty sane; echo ate_$((13*13))"}, {"enter", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string all = read_until(sid, "raw_42", r["data"]["output"]);
  ASSERT_NE(all.find("raw_42"), std::string::npos);
  r = call("term_send", {{"sid", sid}, {"text", std::string(4194304, 'z')}, {"wait", 0.2}});
  EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  all += r["data"]["output"].get<std::string>();
  EXPECT_NE(read_until(sid, "ate_169", all).find("ate_169"), std::string::npos);

  // A program that never reads, on a terminal that keeps every byte: once the pty is full the
  // write gives up at its deadline instead of hanging.
  r = call("term_send", {{"sid", sid}, {"text", "stty -icanon -echo; sleep 300"}, {"enter", true}, {"wait", 0.5}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  r = call("term_send", {{"sid", sid}, {"text", std::string(1 << 20, 'q')}, {"wait", 0.2}});
  EXPECT_EQ(r["code"], "io") << r.dump().substr(0, 300);
  EXPECT_EQ(r["error"], "写入终端失败:终端10秒没有读取输入");
  // The agent still serves calls, and closing the terminal ends it.
  EXPECT_EQ(call("term_list", Json::object())["ok"], true);
  EXPECT_EQ(call("term_close", {{"sid", sid}})["ok"], true);
}

}  // namespace
