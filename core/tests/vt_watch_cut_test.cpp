// A watcher that starts at any byte of a program's output: it gets the redraw of the screen as
// it is then, and after it the rest of the output; it must end where the terminal ends, also
// when the output was cut inside a character or a sequence, with the cursor waiting to wrap,
// with tab stops of the program's own and with the column switch allowed.
#include <gtest/gtest.h>

#include <string>

#include "sessions/terminal.h"
#include "support/temp_folder.h"
#include "support/vt_invariants.h"
#include "vt/emulator.h"

namespace hand::vt {
namespace {

const std::string k40p(40, 'p');

// Strings that outgrow what a snapshot keeps of them: an OSC 52 clipboard write (base64 of
// "clipboard text\n"), an OSC 8 link, a sixel image.
std::string clipboard_write(std::size_t size) {
  std::string s = "\x1b]52;c;";
  while (s.size() < size) s += "Y2xpcGJvYXJkIHRleHQK";
  return s.substr(0, size);
}
std::string link_start(std::size_t size) {
  std::string s = "\x1b]8;id=7;https://example.com/";
  for (int i = 0; s.size() < size; ++i) s += "dir" + std::to_string(i) + "/";
  return s.substr(0, size);
}
std::string sixel_image(std::size_t size) {
  std::string s = "\x1bP0;1;0q\"1;1;100;60#0;2;100;0;0#0";
  while (s.size() < size) s += "!100~-";
  return s.substr(0, size);
}

struct CutCase {
  const char* name;
  std::string before;  // the terminal's output before the watch starts
  std::string after;   // and after
  std::string text;    // the screen text at the end, to show the case is what it says
};

// Output cut where watchers meet it, and its neighbours, on 12 rows of 40 columns. The watcher is checked at
// the cut given and, since the rest must hold wherever the output was cut, at every byte of
// the whole stream.
TEST(VtWatchCut, AWatcherThatStartsAnywhereEndsWithTheTerminal) {
  const CutCase cases[] = {
      // 1. Cut inside a character or a sequence.
      {"chinese_cut_after_two_bytes", "x\xe4\xb8", "\xad\xe6\x96\x87y", "x中文y"},
      {"chinese_cut_after_one_byte", "x\xe4", "\xb8\xad\xe6\x96\x87y", "x中文y"},
      {"four_byte_character_cut", "a\xf0\x9f\x98", "\x80z", "a\xf0\x9f\x98\x80z"},
      {"colour_cut_after_esc_3", "\x1b[3", "1mred\x1b[m plain", "red plain"},
      {"colour_cut_after_separator", "\x1b[1;", "38;5;208mx\x1b[m", "x"},
      {"colour_cut_inside_sub_parameters", "\x1b[38:2:", ":10:20:30mx", "x"},
      {"private_mode_cut", "main\x1b[?10", "49h\x1b[Halt", "alt"},
      {"cursor_style_cut_at_intermediate", "a\x1b[2 ", "qb", "ab"},
      {"lone_escape", "a\x1b", "(0qq\x1b(Bq", "a──q"},
      {"escape_intermediate", "a\x1b(", "0q\x1b(Bq", "a─q"},
      {"title_cut_in_the_middle", "a\x1b]0;my ti", "tle\x07" "b", "ab"},
      {"title_cut_after_osc", "a\x1b]", "2;t\x1b\\b", "ab"},
      {"title_cut_before_its_st", "a\x1b]2;t\x1b", "\\b", "ab"},
      {"chinese_title_cut_inside_a_character", "a\x1b]0;\xe4\xb8", "\xad\x07" "b", "ab"},
      {"dcs_cut", "a\x1bP1$r", "0m\x1b\\b", "ab"},
      {"dcs_cut_in_its_header", "a\x1bP1", "$q m\x1b\\b", "ab"},
      {"apc_cut", "a\x1b_G abc", "def\x1b\\b", "ab"},
      {"controls_inside_a_cut_sequence", "a\x1b[\r", "2Cb", "a b"},
      {"cut_sequence_with_a_line_feed_inside", "a\x1b[1\n", "2;3Hb", "a\n\n\n\n\n\n\n\n\n\n\n  b"},
      // Strings longer than what the snapshot keeps, cut before the limit and past it.
      {"long_clipboard_write", "a" + clipboard_write(4150), "\x07" "b", "ab"},
      {"long_image", "a" + sixel_image(4150), "\x1b\\b", "ab"},
      {"long_apc_command", "a\x1b_G" + std::string(4150, 'g'), "\x1b\\b", "ab"},
      // 2. The cursor waiting to wrap at the right margin.
      {"full_row", k40p, "next", k40p + "next"},
      {"full_row_coloured", "\x1b[41m" + k40p + "\x1b[m", "x", k40p + "x"},
      {"full_row_ending_in_a_wide_character", std::string(38, 'p') + "中", "next", std::string(38, 'p') + "中next"},
      {"full_bottom_row", "\x1b[12;1H" + k40p, "X", "\n\n\n\n\n\n\n\n\n\n" + k40p + "X"},
      {"full_row_then_combining_mark", k40p, "\xcc\x81x", std::string(39, 'p') + "p\xcc\x81x"},
      {"full_row_in_origin_mode", "\x1b[3;6r\x1b[?6h\x1b[2;1H" + k40p, "n", "\n\n\n" + k40p + "n"},
      {"full_row_saved", k40p + "\x1b" "7\x1b[5;1H", "\x1b" "8X", k40p + "X"},
      {"full_row_saved_on_the_alternate_screen", "\x1b[?1049h" + k40p + "\x1b" "7\x1b[5;1H", "\x1b" "8X", k40p + "X"},
      {"full_row_saved_below_the_alternate_screen", k40p + "\x1b[?1049h\x1b[Hfull", "\x1b[?1049lX", k40p + "X"},
      // 3. Tab stops set and cleared by the program.
      {"all_cleared_one_set", "\x1b[3g\x1b[1;11H\x1bH\r", "\tX", "          X"},
      {"one_cleared", "\x1b[1;9H\x1b[g\r", "\tX", "                X"},
      {"all_cleared", "\x1b[3g\r", "\tX", std::string(39, ' ') + "X"},
      {"set_between_the_defaults", "\x1b[1;5H\x1bH\r", "\tX\tY", "    X   Y"},
      // 4. The column switch allowed, which clears, and not allowed.
      {"column_switch_allowed", "\x1b[?40h", "ab\x1b[?3lX", "X"},
      {"column_switch_not_allowed", "\x1b[?40h\x1b[?40l", "ab\x1b[?3lX", "abX"},
  };
  for (const CutCase& c : cases) {
    Emulator whole(12, 40);
    whole.feed(c.before + c.after);
    EXPECT_EQ(whole.screen_text(), c.text) << c.name;
    EXPECT_EQ(test::vt_watch_mismatch(12, 40, c.before, c.after), "") << c.name;
    // The snapshot a watcher really gets.
    hand::Terminal term(12, 40);
    term.screen.feed(c.before);
    Emulator watcher(12, 40, 0);
    watcher.feed(hand::term_screen_snapshot(term));
    watcher.feed(c.after);
    EXPECT_EQ(watcher.screen_text(), c.text) << c.name;
    const std::string all = c.before + c.after;
    // Every byte; in a stream of a long string every byte only near its ends and the limit.
    const auto near = [&](std::size_t cut) {
      return all.size() < 1000 || cut < 60 || cut + 60 > all.size() ||
             (cut + 20 > Parser::kStringKeepMax && cut < Parser::kStringKeepMax + 20);
    };
    for (std::size_t cut = 0; cut <= all.size(); cut += near(cut) ? 1 : 53)
      ASSERT_EQ(test::vt_watch_mismatch(12, 40, all.substr(0, cut), all.substr(cut)), "") << c.name << " cut at " << cut;
  }
}

TEST(VtWatchCut, CutOutputAsTheWatcherSeesIt) {
  hand::Terminal term(12, 40);
  const auto watch = [&](const std::string& before, const std::string& after) {
    term.screen.feed("\x1b" "c" + before);
    Emulator watcher(12, 40, 0);
    watcher.feed(hand::term_screen_snapshot(term));
    watcher.feed(after);
    return watcher;
  };
  EXPECT_EQ(watch("x\xe4\xb8", "\xad\xe6\x96\x87y").screen_text(), "x中文y");
  const Emulator red = watch("\x1b[3", "1mred");
  EXPECT_EQ(red.screen_text(), "red");
  EXPECT_EQ(red.screen().active().row(0).cells[0].fg, kColorIndexed | 1);
  EXPECT_EQ(watch("\x1b]0;a long ti", "tle\x07").screen_text(), "");
  // 40 "p" and then "next" on 40 columns: all 40 stay, "next" on the row below.
  EXPECT_EQ(watch(k40p, "next").screen_text(), k40p + "next");
  EXPECT_EQ(watch(k40p, "next").cursor().row, 1);
  const Emulator tab = watch("\x1b[3g\x1b[1;11H\x1bH\r", "\tX");
  EXPECT_EQ(tab.screen_text(), "          X");
  EXPECT_EQ(tab.cursor().col, 11);
}

// A cursor that waits to wrap over a cell erased since (ED 2 keeps the wait) can only be
// given back by writing that cell: the watcher has a space where the terminal has a blank.
TEST(VtWatchCut, PendingWrapOverAnErasedCellComesBackOverASpace) {
  const std::string before = k40p + "\x1b[2J";
  EXPECT_EQ(test::vt_watch_mismatch(12, 40, before, "X"), "");
  Emulator term(12, 40);
  term.feed(before);
  Emulator watcher(12, 40, 0);
  watcher.feed(term.redraw());
  term.feed("X");
  watcher.feed("X");
  EXPECT_EQ(term.screen_text(), "X");
  EXPECT_EQ(watcher.screen_text(), std::string(40, ' ') + "X");
}

// A new size leaves the cursor waiting to wrap when its line ends at the new right margin; a
// watcher that starts then waits too.
TEST(VtWatchCut, PendingWrapAfterAResize) {
  for (const auto& [rows, cols] : {std::pair{12, 20}, std::pair{12, 40}, std::pair{6, 10}, std::pair{12, 80}}) {
    Emulator term(12, 40);
    term.feed("$ " + std::string(38, 'p'));
    ASSERT_TRUE(term.screen().cursor().pending_wrap);
    term.resize(rows, cols);
    const bool pending = term.screen().cursor().pending_wrap;
    EXPECT_EQ(pending, 40 % cols == 0) << cols;
    Emulator watcher(rows, cols, 0);
    watcher.feed(term.redraw());
    EXPECT_EQ(test::vt_state_mismatch(term, watcher), "") << cols;
    term.feed("next");
    watcher.feed("next");
    EXPECT_EQ(watcher.screen_text(), term.screen_text()) << cols;
    EXPECT_EQ(test::vt_grid_mismatch(term.screen().active(), watcher.screen().active()), "") << cols;
    EXPECT_EQ(test::vt_state_mismatch(term, watcher), "") << cols;
  }
}

// What the parser keeps of an unfinished sequence is bounded: a long string by its first
// bytes (ending on a character's boundary), a long parameter list by what it means; and
// whatever follows still ends the string on the watcher and prints nothing of it.
TEST(VtWatchCut, PendingBytesStayBoundedAndStillEndWhatTheyStarted) {
  const std::string chinese_title = [] {
    std::string t;
    while (t.size() < 100000) t += "标题";
    return t;
  }();
  const struct {
    const char* name;
    std::string before, after;
    std::size_t most;  // bytes of pending input at most
  } cases[] = {
      {"long_title", "a\x1b]0;" + std::string(100000, 't'), "tt\x07" "b", Parser::kStringKeepMax},
      {"long_chinese_title", "a\x1b]2;" + chinese_title, "标题\x1b\\b", Parser::kStringKeepMax},
      {"long_dcs", "a\x1bPq" + std::string(100000, '#'), "#\x1b\\b", Parser::kStringKeepMax},
      {"long_apc", "a\x1b_" + std::string(100000, 'g'), "g\x1b\\b", Parser::kStringKeepMax},
      {"long_parameter", "a\x1b[" + std::string(100000, '1'), "Cb", 16},
      {"many_parameters", "a\x1b[" + [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "1;";
         return s;
       }(), "31mb", 200},
  };
  for (const auto& c : cases) {
    Emulator term(12, 40);
    term.feed(c.before);
    const std::string pending = term.pending_input();
    EXPECT_LE(pending.size(), c.most) << c.name;
    EXPECT_TRUE(pending.starts_with("\x1b")) << c.name;
    EXPECT_EQ(test::vt_watch_mismatch(12, 40, c.before, c.after), "") << c.name;
    Emulator watcher(12, 40, 0);
    watcher.feed(term.redraw());
    watcher.feed(c.after);
    term.feed(c.after);
    EXPECT_EQ(watcher.screen_text(), term.screen_text()) << c.name;
  }
  // A string that fills the limit up to inside a character is given whole, for what follows to
  // complete it; once the character's last bytes are dropped, as one that is ignored.
  Emulator term(12, 40);
  const std::string full = "\x1b]0;" + std::string(Parser::kStringKeepMax - 5, 't') + "\xe4";
  term.feed(full);
  EXPECT_EQ(term.pending_input(), full);
  term.feed("\xb8\xad");
  EXPECT_EQ(term.pending_input(), "\x1b]X");
}

// A string longer than what the snapshot keeps, cut before the limit and past it: the watcher
// gets its first bytes when they are all the program wrote up to the cut, else a string of the
// same kind that it ignores, and swallows the rest of the program's string either way; what
// follows the string is printed as on the terminal, and the watcher acts on no string the
// program did not write.
TEST(VtWatchCut, LongStringsCutBeforeAndPastTheLimit) {
  const struct {
    const char* name;
    std::string string;  // from its introducer, without its terminator
    std::string after;   // written after it
    std::string text;    // the screen then
  } strings[] = {
      {"clipboard_write", clipboard_write(9120), "done", "$ done"},
      {"link", link_start(6400), "the link\x1b]8;;\x1b\\ done", "$ the link done"},
      {"sixel_image", sixel_image(6011), "done", "$ done"},
  };
  for (const auto& c : strings) {
    const bool osc = c.string[1] == ']';
    for (const std::string& terminator : {std::string("\x1b\\"), std::string("\x07")}) {
      if (!osc && terminator == "\x07") continue;  // BEL ends only an OSC
      for (const std::size_t cut : {std::size_t{100}, std::size_t{4000}, Parser::kStringKeepMax, std::size_t{4097},
                                    std::size_t{4100}, std::size_t{5000}, std::size_t{6000}, c.string.size()}) {
        SCOPED_TRACE(std::string(c.name) + (terminator == "\x07" ? " ended by BEL" : " ended by ST") + " cut at " +
                     std::to_string(cut));
        const std::string before = "$ " + c.string.substr(0, cut);
        const std::string after = c.string.substr(cut) + terminator + c.after;
        hand::Terminal term(12, 80);
        term.screen.feed(before);
        const std::string pending = term.screen.pending_input();
        if (cut <= Parser::kStringKeepMax) {
          EXPECT_EQ(pending, c.string.substr(0, cut));
        } else {
          EXPECT_EQ(pending.substr(0, 2), c.string.substr(0, 2));
          EXPECT_FALSE(test::vt_string_acted_on(pending)) << test::vt_escaped(pending);
        }
        const std::string snapshot = hand::term_screen_snapshot(term);
        EXPECT_EQ(test::vt_strings_mismatch(before, snapshot, after), "");
        Emulator watcher(12, 80, 0);
        watcher.feed(snapshot);
        watcher.feed(after);
        EXPECT_EQ(watcher.screen_text(), c.text);
        EXPECT_EQ(test::vt_watch_mismatch(12, 80, before, after), "");
      }
    }
  }
}

// A fresh parser fed the pending bytes is in the same state: its own pending bytes are the same.
TEST(VtWatchCut, PendingBytesBringAFreshParserToTheSameState) {
  const std::string stream =
      "x\xe4\xb8\xad\x1b[1;38:2::1:2:3m\x1b[?1049;25h\x1b[2 q\x1b(0\x1b)B\x1b]0;ti\xe4\xb8\xadtle\x07\x1bP1;2$qm\x1b\\"
      "\x1b_apc\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\\x1b[1?x\x1b[;;;5:;m\x1b[>0c\xf0\x9f\x98\x80\x1b#8";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    Emulator term(6, 20);
    term.feed(stream.substr(0, cut));
    Emulator fresh(6, 20);
    fresh.feed(term.pending_input());
    ASSERT_EQ(fresh.pending_input(), term.pending_input()) << "cut at " << cut;
  }
}

// Every cut of the recorded sessions of real programs (ls, top, less, vim): the watcher that
// starts there ends with the terminal's screen.
TEST(VtWatchCut, RecordedSessionsCutAnywhere) {
  const char* dir = std::getenv("HAND_TEST_DATA");
  ASSERT_NE(dir, nullptr);
  for (const char* name : {"ls_color.bin", "top_batch.bin", "less.bin", "vim.bin"}) {
    const auto bytes = test::read_bytes(std::filesystem::path(dir) / "vt" / name);
    ASSERT_TRUE(bytes.has_value()) << name;
    const std::string_view all(*bytes);
    // Every byte of the first 200 (sequences and characters cut everywhere), then every 61st.
    for (std::size_t cut = 0; cut <= all.size(); cut += cut < 200 ? 1 : 61)
      ASSERT_EQ(test::vt_watch_mismatch(24, 80, all.substr(0, cut), all.substr(cut)), "") << name << " cut at " << cut;
  }
}

}  // namespace
}  // namespace hand::vt
