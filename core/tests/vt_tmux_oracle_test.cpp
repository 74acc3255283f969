// The emulator against tmux: the same bytes fed to both must give the same visible text,
// attributes and cursor, and our redraw fed into a fresh tmux pane must give the same screen
// and modes, also after output that follows the redraw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sessions/terminal.h"
#include "support/command_output.h"
#include "support/temp_folder.h"
#include "util/utf8.h"
#include "vt/emulator.h"
#include "vt/parser.h"

namespace hand::vt {
namespace {

std::string run(const std::string& cmd) { return test::command_output(cmd); }

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Trailing blanks of each line and trailing empty lines removed, as our screen text has it.
std::string normalized_text(const std::string& captured) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A private tmux server whose panes show what `cat` of a file writes, untouched by the line
// discipline. Commands are batched: starting a tmux client costs far more than the work.
class Tmux {
 public:
  Tmux() : socket_("hand-vt-" + std::to_string(::getpid())) {
    run(cmd("new-session -d -s keep 'exec sleep 600'"));  // keeps the server up
  }
  ~Tmux() { run(cmd("kill-server") + " 2>/dev/null"); }

  // Runs the commands in one client; `sep` lines between their outputs split the result.
  std::vector<std::string> batch(const std::vector<std::string>& commands) const {
    std::string line;
    for (const std::string& c : commands) line += c + " \\; display -p " + kSep + " \\; ";
    line += "display -p end";
    const std::string out = run(cmd(line));
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string sep = std::string(kSep) + "\n";
    for (std::size_t at; (at = out.find(sep, start)) != std::string::npos; start = at + sep.size())
      parts.push_back(out.substr(start, at - start));
    return parts;
  }

  static std::string show(const std::string& session, const std::string& file, int rows, int cols) {
    const std::string shell =
        "stty raw -echo; cat " + quote(file) + "; printf '\\033]2;vt-done\\007'; exec sleep 600";
    return "new-session -d -s " + session + " -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
           quote(shell);
  }

  // True once every session's pane has taken in all of its file.
  bool wait_done(const std::vector<std::string>& sessions) const {
    std::vector<std::string> polls;
    for (const std::string& s : sessions) polls.push_back("display -p -t " + s + " '#{pane_title}'");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto titles = batch(polls);
      if (titles.size() == sessions.size() &&
          std::all_of(titles.begin(), titles.end(), [](const std::string& t) { return t == "vt-done\n"; }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static constexpr const char* kSep = "@@vt-sep@@";
  std::string cmd(const std::string& args) const { return "env -u TMUX tmux -L " + socket_ + " -f /dev/null " + args; }
  std::string socket_;
};

// What tmux shows in one pane.
struct Pane {
  std::string text;        // capture-pane -p -J
  std::string attributes;  // capture-pane -p -e
  std::string state;       // cursor x, y, visibility, alternate screen
  std::string modes;       // insert, cursor keys, autowrap, origin, mouse, scroll region
};

std::vector<std::string> capture_commands(const std::string& session) {
  return {"capture-pane -p -J -t " + session, "capture-pane -p -e -t " + session,
          "display -p -t " + session + " '#{cursor_x},#{cursor_y},#{cursor_flag},#{alternate_on}'",
          "display -p -t " + session +
              " '#{insert_flag},#{keypad_cursor_flag},#{wrap_flag},#{origin_flag},#{mouse_standard_flag},"
              "#{mouse_button_flag},#{mouse_all_flag},#{mouse_sgr_flag},#{scroll_region_upper},#{scroll_region_lower}'"};
}

// The screen that tmux's coloured capture describes, to compare cells with ours.
Emulator screen_of_capture(const std::string& capture, int rows, int cols) {
  Emulator ref(rows, cols);
  std::size_t start = 0;
  for (int y = 0; y < rows && start < capture.size(); ++y) {
    std::size_t end = capture.find('\n', start);
    if (end == std::string::npos) end = capture.size();
    ref.feed("\x1b[" + std::to_string(y + 1) + ";1H");
    ref.feed(capture.substr(start, end - start));
    start = end + 1;
  }
  return ref;
}

std::string cell_text(const Grid& g, const Cell& c) {
  std::string s;
  g.append_cell_text(c, s);
  return s.empty() ? " " : s;
}

// Every cell that tmux's capture shows must have our character and attributes.
void expect_same_cells(const Emulator& ours, const Emulator& ref, const std::string& name) {
  const Grid& a = ours.screen().active();
  const Grid& b = ref.screen().active();
  int mismatches = 0;
  for (int y = 0; y < a.rows(); ++y) {
    for (int x = 0; x < a.cols(); ++x) {
      const Cell& rc = b.row(y).cells[x];
      const Cell& oc = a.row(y).cells[x];
      if (rc.blank() || rc.width == 0) continue;
      if (cell_text(b, rc) != cell_text(a, oc) || rc.attr() != oc.attr() || rc.width != oc.width) {
        if (++mismatches <= 3)
          ADD_FAILURE() << name << ": cell " << y << "," << x << " tmux '" << cell_text(b, rc) << "' fg " << std::hex
                        << rc.fg << " bg " << rc.bg << " flags " << rc.flags << ", ours '" << cell_text(a, oc)
                        << "' fg " << oc.fg << " bg " << oc.bg << " flags " << oc.flags << std::dec;
      }
    }
  }
}

struct OracleCase {
  const char* name;
  int rows, cols;
  std::string bytes;    // or
  const char* fixture;  // a recorded session in the test data
  std::string after{};  // output that follows, after our redraw in the second pane
};

std::string long_words() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "word" + std::to_string(i) + " ";
  return s;
}

const std::vector<OracleCase>& oracle_cases() {
  static const std::vector<OracleCase> cases = {
      {"long_lines", 8, 40, std::string(100, 'a') + "\r\n" + long_words() + "\r\nend", nullptr},
      {"exact_width_lines", 6, 10, "0123456789\r\n0123456789abc\r\n\r\nxyz", nullptr},
      {"erased_continuation", 5, 10, "0123456789abc\x1b[2K\r\nnext\r\n0123456789abc\x1b[2K", nullptr},
      {"erased_prompt_continuation", 24, 80, "$ " + std::string(90, 'x') + "\x1b[2K\r\n$ next\r\n$ ", nullptr},
      {"erased_wide_continuation", 6, 10,
       "012345678\xe4\xb8\xad" "x\x1b[2K\r\n01234567\xe4\xb8\xad" "ab\x1b[2K\r\n\x1b[1;44mend\x1b[m", nullptr},
      {"progress_over_continuation", 6, 40, "sudo " + std::string(40, 'x') + "\r\x1b[K$ echo fine", nullptr},
      {"continuation_erased_or_deleted", 12, 10,
       "0123456789abc\r\x1b[Jafter\x1b[3;1H0123456789abc\x1b[M\x1b[4;1Hafter\x1b[6;1H0123456789abc\x1b[5;1H\x1b[L"
       "\x1b[9;1H0123456789abc\x1b[2Kz\x1b[11;1H0123456789abc\x1b[1;1H",
       nullptr},
      {"continuation_across_region_edges", 12, 10,
       "\x1b[3;1H0123456789abc\x1b[1;3r\x1b[M\x1b[r\x1b[6;1H0123456789abc\x1b[7;10r\x1b[7;1H\x1bM\x1b[r"
       "\x1b[10;12r\x1b[12;1H0123456789abc\x1b[r",
       nullptr},
      {"partly_erased_continuation", 5, 10, "0123456789abcdef\x1b[4D\x1b[K\r\nnext\x1b[1;4H", nullptr},
      {"crlf_and_lf", 8, 30, "one\r\ntwo\nthree\r\n\r\nfour\rFO\n\n", nullptr},
      {"tabs", 6, 30, "a\tbb\tccc\t\td\r\n12345678901234567890123456789\tX\r\n\tq\x1b[3Z<\t>", nullptr},
      {"wide_cjk_and_emoji", 8, 15,
       "中文字符测试中文字符测试\r\nab中文\xf0\x9f\x98\x80x\r\n12345678901234\xe5\x85\xa8\r\n"
       "\xe4\xb8\xad\x1b[1D\x1b[1Dz",
       nullptr},
      // The blank a wide character left at a row's end, and a space written there.
      {"wide_wrap_gaps", 8, 20,
       std::string(14, 'x') + " sudo中文\r\n$ " + std::string(17, 'x') + "  \r中文\r\nabcd中ef文gh中文字符测试", nullptr},
      {"combining_marks", 5, 20, "e\xcc\x81 a\xcc\x88 n\xcc\x83\xcc\x84 z\r\nabc\xcc\x81", nullptr},
      {"sgr_all_forms", 8, 40,
       "\x1b[31mred\x1b[42mgreen\x1b[95;103mbright\x1b[0m\r\n"
       "\x1b[38;5;208m256\x1b[48;5;17mbg\x1b[38:5:100mcolon\x1b[0m\r\n"
       "\x1b[38;2;10;20;30mtrue\x1b[48;2;200;100;50mbg\x1b[38:2::1:2:3mcolon\x1b[38:2:4:5:6mnocs\x1b[m\r\n"
       "\x1b[1mbold\x1b[2mdim\x1b[22;3mital\x1b[4mund\x1b[24;7minv\x1b[27;9mstrike\x1b[29;5mblink\x1b[m\r\n"
       "\x1b[1;4;31;44mmix\x1b[39mdef\x1b[49mno\x1b[0m plain",
       nullptr},
      {"scroll_region_insert_delete", 10, 20,
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n10"
       "\x1b[3;7r\x1b[4;1H\x1b[2L\x1b[6;1H\x1b[M\x1b[7;1H\nA\nB\x1b[3;1H\x1bMC\x1b[5;1H\x1b[3S\x1b[2T\x1b[r\x1b[10;1Hz",
       nullptr},
      {"alternate_screen", 6, 20, "main text\r\nline2\x1b[?1049h\x1b[2J\x1b[Halt\r\nscreen\x1b[?1049l back", nullptr},
      {"alternate_screen_left_on", 6, 20, "main\x1b[?1049h\x1b[Hfull\x1b[3;5Hscreen\x1b[?25l", nullptr},
      {"clear_erase", 8, 20,
       "aaaaaaaaaaaaaaaaaaaa\r\nbbbbbbbbbbbbbbbbbbbb\r\ncccccccccccccccccccc\r\ndddddddddddddddddddd\r\n"
       "eeeeeeeeeeeeeeeeeeee\r\nffffffffffffffffffff"
       "\x1b[1;5H\x1b[K\x1b[2;5H\x1b[1K\x1b[3;5H\x1b[2K\x1b[4;5H\x1b[3X\x1b[5;10H\x1b[1J\x1b[6;3H\x1b[44m\x1b[0K\x1b[m"
       "\x1b[7;1Hgg\x1b[7;1H\x1b[J",
       nullptr},
      {"cursor_movement", 10, 30,
       "\x1b[5;10HA\x1b[2AB\x1b[3BC\x1b[5CD\x1b[4DE\x1b[2EF\x1b[3FG\x1b[20GH\x1b[8dI\x1b[2`J\x1b[3CK\x1b[B"
       "L\x1b" "7\x1b[1;1HM\x1b" "8N\x1b[sO\x1b[10;30HP\x1b[uQ\x1b[99;99HR\x1b[0;0HS",
       nullptr},
      {"insert_delete_chars", 5, 12,
       "abcdefghijkl\x1b[1;3H\x1b[2@XY\x1b[2;1H中文字符ab\x1b[2;9H\x1b[P\x1b[2;5H\x1b[2@\x1b[3;1Hhello\x1b[3;2H\x1b[4hIN\x1b[4l",
       nullptr},
      {"autowrap_off_and_origin", 8, 10,
       "\x1b[?7labcdefghijklmn\x1b[?7h\x1b[3;6r\x1b[?6h\x1b[1;1Htop\x1b[9;1Hbottom\x1b[?6l\x1b[r", nullptr},
      // What a program left in effect, then later output: the redraw must leave tmux in the
      // same state (cases where tmux and xterm agree; tmux's capture shows line drawing as
      // letters, so the character sets are tried against the emulator alone).
      {"alternate_screen_then_quit", 8, 30, "$ ls\r\nfile\r\n$ \x1b[?1049h\x1b[Hvim\x1b[5;3H", nullptr,
       "\x1b[?1049l$ next"},
      {"alternate_screen_left_twice", 12, 40, "\x1b[2J\x1b[3;5H\x1b[?1049h\x1b[?1049l\x1b[10;1H\x1b[?1049lX", nullptr},
      {"autowrap_off_then_long_line", 6, 10, "\x1b[?7l", nullptr, std::string(25, 'a') + "\r\nb"},
      {"insert_mode_then_text", 6, 10, "\x1b[4habcdef\r", nullptr, "XY"},
      {"region_and_origin_then_text", 10, 10, "1\r\n2\r\n3\r\n4\r\n5\x1b[3;6r\x1b[?6h\x1b[2;2H", nullptr,
       "X\x1b[1;1HY\x1b[9;1HZ\nW"},
      {"input_modes", 6, 10, "\x1b[?1h\x1b[?1002h\x1b[?1006h", nullptr, "x"},
      {"screen_alignment", 6, 10, "abc\x1b[3;5r\x1b[5;5H\x1b#8X\x1b[6;1H\n", nullptr, "Y"},
      {"ls_color", 24, 80, "", "ls_color.bin"},
      {"top_batch", 24, 80, "", "top_batch.bin"},
      {"less", 24, 80, "", "less.bin"},
      {"vim", 24, 80, "", "vim.bin"},
  };
  return cases;
}

std::string case_bytes(const OracleCase& c) {
  if (c.fixture == nullptr) return c.bytes;
  const char* dir = std::getenv("HAND_TEST_DATA");
  const auto data = test::read_bytes(std::filesystem::path(dir ? dir : "") / "vt" / c.fixture);
  return data.value_or("");
}

TEST(VtTmuxOracle, SameScreenAsTmuxAndOurRedrawReproducesIt) {
  ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/install-deps.sh)";
  test::TempFolder dir("hand_vt");
  const auto& cases = oracle_cases();
  std::vector<Emulator> ours;
  std::vector<std::string> starts, sessions, captures;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    const std::string bytes = case_bytes(c);
    ASSERT_FALSE(bytes.empty()) << c.name;
    ours.emplace_back(c.rows, c.cols);
    ours.back().feed(bytes);
    const std::string input = (dir / (std::to_string(i) + ".in")).string();
    const std::string redraw = (dir / (std::to_string(i) + ".redraw")).string();
    test::write_bytes(input, bytes + c.after);
    test::write_bytes(redraw, ours.back().formatted() + c.after);
    ours.back().feed(c.after);
    for (const auto& [session, file] : {std::pair{"o" + std::to_string(i), input}, std::pair{"r" + std::to_string(i), redraw}}) {
      starts.push_back(Tmux::show(session, file, c.rows, c.cols));
      sessions.push_back(session);
      for (const std::string& cap : capture_commands(session)) captures.push_back(cap);
    }
  }
  Tmux tmux;
  tmux.batch(starts);
  ASSERT_TRUE(tmux.wait_done(sessions));
  // In parts: one client's command line is limited in length.
  std::vector<std::string> out;
  for (std::size_t at = 0; at < captures.size(); at += 40) {
    const std::vector<std::string> part(captures.begin() + at, captures.begin() + std::min(at + 40, captures.size()));
    for (std::string& o : tmux.batch(part)) out.push_back(std::move(o));
  }
  ASSERT_EQ(out.size(), captures.size());
  const auto pane = [&](std::size_t session) {
    const std::size_t at = session * 4;
    return Pane{out[at], out[at + 1], chomp(out[at + 2]), chomp(out[at + 3])};
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const Emulator& emu = ours[i];
    const Pane orig = pane(2 * i), redrawn = pane(2 * i + 1);
    // The original bytes: the same text, cursor, visibility, screen and cells.
    EXPECT_EQ(emu.screen_text(), normalized_text(orig.text));
    int x = 0, y = 0, visible = 0, alternate = 0;
    ASSERT_EQ(std::sscanf(orig.state.c_str(), "%d,%d,%d,%d", &x, &y, &visible, &alternate), 4) << orig.state;
    EXPECT_EQ(emu.cursor().col, std::min(x, c.cols - 1));
    EXPECT_EQ(emu.cursor().row, y);
    EXPECT_EQ(emu.cursor_visible(), visible == 1);
    EXPECT_EQ(emu.alternate_screen(), alternate == 1);
    expect_same_cells(emu, screen_of_capture(orig.attributes, c.rows, c.cols), c.name);
    // Our redraw in a fresh pane: the same screen again.
    EXPECT_EQ(normalized_text(redrawn.text), normalized_text(orig.text));
    EXPECT_EQ(redrawn.attributes, orig.attributes);
    EXPECT_EQ(redrawn.state, std::to_string(emu.cursor().col) + "," + std::to_string(emu.cursor().row) + "," +
                                 (emu.cursor_visible() ? "1" : "0") + "," + (emu.alternate_screen() ? "1" : "0"));
    EXPECT_EQ(redrawn.modes, orig.modes);
  }
}

// A string longer than what a snapshot keeps, cut past it, where the rest of the program's
// string reads like a command of its own: tmux fed our snapshot and then the rest sets no title
// and no clipboard buffer, and shows what follows the string as we do.
TEST(VtTmuxOracle, StringsCutPastWhatTheSnapshotKeepsAreIgnored) {
  ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/install-deps.sh)";
  const auto filled = [](std::string s, const std::string& filler) {
    while (s.size() < 5000) s += filler;
    return s;
  };
  // Base64 cut inside a group of four, at a place where the first 4 KiB joined to the rest
  // would be base64 again.
  const std::string clipboard = filled("\x1b]52;c;", "Y2xpcGJvYXJkIHRleHQK") + "Y";
  const std::string title = filled("\x1b]0;", "t");
  const struct {
    const char* name;
    std::string start, rest;  // the string up to the cut, and after it with its terminator
    std::string text;         // written after the string
  } cases[] = {
      {"clipboard_write_by_bel", clipboard, "2xpcGJvYXJkIHRleHQKZXZpbA==\x07", "done"},
      {"clipboard_write_by_st", clipboard, "2xpcGJvYXJkIHRleHQKZXZpbA==\x1b\\", "done"},
      {"title_going_on_as_a_clipboard_write", title, "52;c;ZXZpbA==\x07", "done"},
      {"title_going_on_as_a_title", title, "2;evil\x1b\\", "done"},
      {"title_going_on_with_a_separator", title, ";evil\x07", "done"},
      {"title_going_on_as_an_old_title", title, "levil\x1b\\", "done"},
      {"link", filled("\x1b]8;;https://example.com/", "dir/"), "0;evil\x1b\\", "link\x1b]8;;\x1b\\ done"},
      {"sixel_image", filled("\x1bPq#0;2;100;0;0#0", "!100~-"), "$qm\x1b\\", "done"},
      {"apc", filled("\x1b_", "a"), "evil\x1b\\", "done"},
  };
  test::TempFolder dir("hand_vt_strings");
  Tmux tmux;
  std::vector<std::string> starts = {"set -g set-clipboard on"}, checks;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    hand::Terminal term(12, 80);
    term.screen.feed("\x1b]2;start\x07$ " + c.start);
    ASSERT_GT(c.start.size(), Parser::kStringKeepMax) << c.name;
    const std::string after = c.rest + c.text;
    Emulator watcher(12, 80, 0);
    watcher.feed(hand::term_screen_snapshot(term));
    watcher.feed(after);
    texts.push_back(watcher.screen_text());
    const std::string file = (dir / (std::to_string(i) + ".in")).string();
    test::write_bytes(file, "\x1b]2;start\x07" + hand::term_screen_snapshot(term) + after);
    const std::string session = "s" + std::to_string(i);
    // The cursor hidden after the file tells that tmux has taken all of it.
    starts.push_back("new-session -d -s " + session + " -x 80 -y 12 " +
                     quote("stty raw -echo; cat " + quote(file) + "; printf '\\033[?25l'; exec sleep 600"));
    checks.push_back("display -p -t " + session + " '#{cursor_flag} #{pane_title}'");
    checks.push_back("capture-pane -p -J -t " + session);
  }
  tmux.batch(starts);
  std::vector<std::string> out;
  for (int tries = 0; tries < 600; ++tries) {
    out = tmux.batch(checks);
    bool done = out.size() == checks.size();
    for (std::size_t i = 0; done && i < out.size(); i += 2) done = out[i].starts_with("0 ");
    if (done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(out.size(), checks.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(out[2 * i], "0 start\n");
    EXPECT_EQ(normalized_text(out[2 * i + 1]), texts[i]);
  }
  EXPECT_EQ(tmux.batch({"list-buffers"}), std::vector<std::string>{""});
  // The same tmux acts on such strings written whole.
  const std::string whole = (dir / "whole.in").string();
  test::write_bytes(whole, "\x1b]52;c;ZXZpbA==\x07\x1b_apc title\x1b\\");
  tmux.batch({"new-session -d -s whole " + quote("stty raw -echo; cat " + quote(whole) + "; exec sleep 600")});
  std::vector<std::string> seen;
  for (int tries = 0; tries < 600 && (seen.size() != 2 || seen[1] != "apc title\n"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = tmux.batch({"list-buffers -F '#{buffer_sample}'", "display -p -t whole '#{pane_title}'"});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"evil\n", "apc title\n"}));
}

struct ResizeCase {
  const char* name;
  int rows, cols;
  std::string bytes;
  std::vector<std::pair<int, int>> sizes;  // rows, columns, in turn
};

std::string numbered_output() {
  std::string s;
  for (int i = 0; i < 14; ++i) {
    s += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[m ";
    if (i % 3 == 0) s += "中文目录和文件名" + std::string(static_cast<std::size_t>(i), '-');
    if (i % 3 == 1) s += std::string(static_cast<std::size_t>(20 + i), 'a' + static_cast<char>(i));
    if (i % 3 == 2) s += "e\xcc\x81 \x1b[1;44mbold blue\x1b[m 全角,标点。" + std::to_string(i * 1000);
    s += "\r\n";
  }
  return s + "$ echo 中文" + std::string(30, 'x');
}

// Resized panes: tmux lays the lines out again at each new width, as we do; the same text,
// cells and cursor after every step. Where the screen has empty rows below the cursor, tmux
// moves rows into the history to keep the cursor's row while we keep the rows; these cases
// have none.
TEST(VtTmuxOracle, SameScreenAsTmuxAfterEachResize) {
  ASSERT_EQ(std::system("tmux -V >/dev/null 2>&1"), 0) << "tmux is needed (scripts/install-deps.sh)";
  std::string cjk88;
  for (int i = 0; i < 88; ++i) append_utf8(cjk88, static_cast<char32_t>(0x4E00 + i));
  const ResizeCase cases[] = {
      {"cjk_line", 3, 80, cjk88, {{3, 79}, {3, 81}, {3, 80}}},
      {"ascii_line", 3, 80, std::string(88, 'x'), {{3, 79}, {3, 81}}},
      {"output_and_prompt", 10, 30, numbered_output(), {{10, 17}, {10, 43}, {12, 30}, {8, 23}, {10, 30}}},
      {"wide_at_every_edge", 4, 12, "one\r\ntwo\r\nab中文字符cd中文\xe5\x85\xa8x", {{4, 5}, {4, 7}, {4, 9}, {4, 12}}},
  };
  test::TempFolder dir("hand_vt_resize");
  Tmux tmux;
  std::vector<std::string> starts, sessions;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string input = (dir / (std::to_string(i) + ".in")).string();
    test::write_bytes(input, cases[i].bytes);
    sessions.push_back("z" + std::to_string(i));
    starts.push_back(Tmux::show(sessions.back(), input, cases[i].rows, cases[i].cols));
  }
  tmux.batch(starts);
  ASSERT_TRUE(tmux.wait_done(sessions));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ResizeCase& c = cases[i];
    Emulator emu(c.rows, c.cols);
    emu.feed(c.bytes);
    for (const auto& [rows, cols] : c.sizes) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rows) + "x" + std::to_string(cols));
      emu.resize(rows, cols);
      std::vector<std::string> commands = {"resize-window -t " + sessions[i] + " -x " + std::to_string(cols) + " -y " +
                                           std::to_string(rows)};
      for (const std::string& cap : capture_commands(sessions[i])) commands.push_back(cap);
      const std::vector<std::string> out = tmux.batch(commands);
      ASSERT_EQ(out.size(), commands.size());
      EXPECT_EQ(emu.screen_text(), normalized_text(out[1]));
      int x = 0, y = 0, visible = 0, alternate = 0;
      ASSERT_EQ(std::sscanf(out[3].c_str(), "%d,%d,%d,%d", &x, &y, &visible, &alternate), 4) << out[3];
      EXPECT_EQ(emu.cursor().col, std::min(x, cols - 1));
      EXPECT_EQ(emu.cursor().row, y);
      expect_same_cells(emu, screen_of_capture(out[2], rows, cols), c.name);
    }
  }
}

}  // namespace
}  // namespace hand::vt
