// The redraw of a screen, fed into a fresh emulator of the same size, rebuilds that screen:
// every cell, the joined rows and the cursor.
#include <gtest/gtest.h>

#include <string>

#include "sessions/terminal.h"
#include "support/vt_invariants.h"
#include "vt/emulator.h"

namespace hand::vt {
namespace {

struct RedrawCase {
  const char* name;
  int rows, cols;
  std::string bytes;
  std::string text;  // the screen text it leaves, to show the case is what it says
};

const std::string kNinety(90, 'x');

TEST(VtRedraw, FreshEmulatorGetsTheSameScreen) {
  const RedrawCase cases[] = {
      // A wrapped row whose continuation a shell erased.
      {"erased_continuation", 5, 10, "0123456789abc\x1b[2K\r\nnext", "0123456789\n\nnext"},
      {"erased_continuation_prompt", 24, 80, "$ " + kNinety + "\x1b[2K\r\n$ next\r\n$ ", "$ " + std::string(78, 'x') + "\n\n$ next\n$"},
      {"blank_ending_continuation", 5, 10, "0123456789abcdef\x1b[4D\x1b[K\r\nnext", "0123456789ab\nnext"},
      {"full_continuation", 5, 10, "0123456789abcdefghij\r\nnext", "0123456789abcdefghij\nnext"},
      {"blank_wrapped_continuation", 5, 10, "0123456789abcdefghijXY\x1b[2;10H\x1b[1K\x1b[5;1Hend",
       "0123456789\nXY\n\nend"},
      {"erased_continuation_at_last_row", 5, 10, "\x1b[4;1H0123456789abc\x1b[2K\x1b[1;1Htop", "top\n\n\n0123456789"},
      {"wrapped_into_last_row", 5, 10, "\x1b[4;1H0123456789abc\x1b[1;1Htop", "top\n\n\n0123456789abc"},
      {"full_last_row", 3, 10, "a\r\nb\r\n0123456789", "a\nb\n0123456789"},
      {"after_scrolling", 3, 10, "a\r\nb\r\n0123456789abc\x1b[2K\r\nnext", "0123456789\n\nnext"},
      {"scrolled_region", 6, 10, "\x1b[2;4r\x1b[4;1H0123456789abc\x1b[2K\r\nnext", "\n0123456789\n\nnext"},
      {"alternate_screen", 5, 10, "main\x1b[?1049h\x1b[H0123456789abc\x1b[2K\r\nnext", "0123456789\n\nnext"},
      {"wide_wraps_first", 5, 10, "012345678\xe4\xb8\xad" "x\r\nnext", "012345678中x\nnext"},
      {"wide_wraps_first_erased", 5, 10, "012345678\xe4\xb8\xad" "x\x1b[2K\r\nnext", "012345678\n\nnext"},
      {"wide_at_margin_erased", 5, 10, "01234567\xe4\xb8\xad" "ab\x1b[2K\r\nnext", "01234567中\n\nnext"},
      {"coloured_erased_continuation", 5, 10, "\x1b[41m0123456789abc\x1b[2K\x1b[m\r\n\x1b[1;4mnext", "0123456789\n\nnext"},
      {"attributes_left_on", 5, 10, "\x1b[1;7m0123456789abc\x1b[0m\x1b[2K\x1b[3;44m\r\nnext\x1b[?25l",
       "0123456789\n\nnext"},
      {"every_row_wrapped", 3, 4, "abcdefghijklmn", "efghijklmn"},
  };
  for (const RedrawCase& c : cases) {
    Emulator emu(c.rows, c.cols);
    emu.feed(c.bytes);
    EXPECT_EQ(emu.screen_text(), c.text) << c.name;
    EXPECT_EQ(test::vt_redraw_mismatch(emu), "") << c.name << ": " << emu.formatted();
  }
}

// A watcher that starts now gets the snapshot, then the output that follows. Whatever a program
// left in effect before, the watcher must end with the terminal's own screen and state, when
// it was fresh and when it still showed something else that left its modes on (a watcher
// that missed a program's end).
struct LaterOutputCase {
  const char* name;
  std::string before;  // the terminal's output before the watch starts
  std::string after;   // and after
  std::string text;    // the terminal's screen text at the end, to show the case is what it says
};

TEST(VtRedraw, WatcherFollowsLaterOutputAsTheTerminalDoes) {
  const std::string prompt = "$ ls\r\nfile\r\n$ ";
  const LaterOutputCase cases[] = {
      // A full-screen program that quits after the watch started: the shell's screen and the
      // cursor it saved come back.
      {"alternate_screen_left", prompt + "vim\r\n\x1b[?1049h\x1b[H\x1b[2Jvim screen\x1b[5;3H",
       "\x1b[?1049l$ next", "$ ls\nfile\n$ vim\n$ next"},
      {"alternate_screen_saved_where_set", "\x1b[3;5H\x1b[?1049hfull\x1b[8;1H", "\x1b[?1049lX", "\n\n    X"},
      {"alternate_screen_coloured_saved_cursor", "\x1b[3;5H\x1b[1;44m\x1b[?1049h\x1b[mfull", "\x1b[?1049lX\x1b[m",
       "\n\n    X"},
      {"alternate_screen_stays", prompt + "\x1b[?1049h\x1b[Hless\x1b[3;1H", "more\r\n", "less\n\nmore"},
      // Left twice, as dialog does: the second leave still gives back the saved cursor.
      {"alternate_screen_left_twice", "\x1b[2J\x1b[3;5H\x1b[?1049h\x1b[?1049l\x1b[10;1H", "\x1b[?1049lX", "\n\n    X"},
      {"autowrap_off", "\x1b[?7l", std::string(50, 'a') + "\r\nb", std::string(40, 'a') + "\nb"},
      {"autowrap_back_on", "\x1b[?7l\x1b[?7h", std::string(50, 'a'), std::string(50, 'a')},
      {"insert_mode", "\x1b[4habcdef\r", "XY", "XYabcdef"},
      {"dec_line_drawing_in_g0", "\x1b(0", "lqqk\r\nx", "┌──┐\n│"},
      {"dec_line_drawing_shifted_in", "\x1b)0\x0e", "lqk\x0fq", "┌─┐q"},
      {"dec_line_drawing_designated_not_shifted", "\x1b)0", "q\x0eq", "q─"},
      {"scroll_region", "1\r\n2\r\n3\r\n4\r\n5\x1b[2;4r\x1b[4;1H", "a\nb\nc", "1\na\n b\n  c\n5"},
      {"origin_mode", "\x1b[3;5r\x1b[?6h", "\x1b[1;1HX\x1b[9;1HY", "\n\nX\n\nY"},
      {"origin_mode_cursor_outside_region", "\x1b[2;3r\x1b[?6h\x1b" "7\x1b[4;6r\x1b" "8", "X\x1b[2;2HY",
       "\nX\n\n\n Y"},
      {"saved_cursor", "ab\x1b[2;3H\x1b" "7\x1b[5;1H", "\x1b" "8X", "ab\n  X"},
      {"saved_cursor_with_attributes_and_line_drawing",
       "\x1b[1;31m\x1b(0\x1b[2;3H\x1b" "7\x1b[m\x1b(B\x1b[5;1Hq", "\x1b" "8q", "\n  ─\n\n\nq"},
      {"saved_cursor_of_the_alternate_screen", "\x1b[?1049h\x1b[3;3H\x1b" "7\x1b[H", "\x1b" "8X", "\n\n  X"},
      {"input_modes", "\x1b[?1h\x1b[?2004h\x1b[?1002h\x1b[?1006h", "", ""},
      {"mouse_modes_turned_off", "\x1b[?1003h\x1b[?1015h\x1b[?1002l\x1b[?1006l", "", ""},
      {"current_attributes", "\x1b[4;38;5;100mu", "v", "uv"},
      {"wide_and_coloured_rows_below_the_alternate_screen", "中文\x1b[41m\r\n\x1b[K\x1b[m\x1b[?1049h\x1b[Hx",
       "\x1b[?1049l!", "中文\n!"},
      // Output cut inside a character (every cut in vt_watch_cut_test): here over a watcher left with other tab
      // stops and the column switch allowed.
      {"chinese_cut", "x\xe4\xb8", "\xad\xe6\x96\x87y", "x中文y"},
      {"pending_wrap", std::string(40, 'p'), "next", std::string(40, 'p') + "next"},
      {"default_tab_stops", "", "\tX", "        X"},
      {"tab_stops_of_the_program", "\x1b[3g\x1b[1;11H\x1bH\r", "\tX", "          X"},
      {"column_switch_allowed", "ab\x1b[?40h", "\x1b[?3lX", "X"},
      {"column_switch_not_allowed", "ab", "\x1b[?3lX", "abX"},
  };
  // A watcher still in what an earlier program left on.
  const std::string stale = "\x1b[?1049h\x1b[2;5r\x1b[?6h\x1b[?7l\x1b[4h\x1b(0\x1b)0\x0e\x1b[?1h\x1b[?2004h"
                            "\x1b[?1003h\x1b[?1005h\x1b[?1015h\x1b[1;41mjunk\x1b" "7\x1b[?1049l\x1b[1;44mold\x1b" "7"
                            "\x1b[3g\x1b[1;4H\x1bH\x1b[?40h\x1b[5;5H";
  for (const LaterOutputCase& c : cases) {
    hand::Terminal term(12, 40);
    term.screen.feed(c.before);
    const std::string snapshot = hand::term_screen_snapshot(term);
    Emulator at_snapshot(12, 40);
    at_snapshot.feed(c.before);
    term.screen.feed(c.after);
    EXPECT_EQ(term.screen.screen_text(), c.text) << c.name;
    for (const bool fresh : {true, false}) {
      Emulator watcher(12, 40);
      if (!fresh) watcher.feed(stale);
      watcher.feed(snapshot);
      const std::string which = std::string(c.name) + (fresh ? " (fresh watcher)" : " (watcher left in modes)");
      EXPECT_EQ(test::vt_state_mismatch(at_snapshot, watcher), "") << which << " at the snapshot";
      watcher.feed(c.after);
      EXPECT_EQ(watcher.screen_text(), c.text) << which;
      EXPECT_EQ(test::vt_state_mismatch(term.screen, watcher), "") << which << ": " << testing::PrintToString(snapshot);
      EXPECT_EQ(test::vt_grid_mismatch(term.screen.screen().active(), watcher.screen().active()), "") << which;
      EXPECT_EQ(test::vt_grid_mismatch(term.screen.screen().main_grid(), watcher.screen().main_grid()), "") << which;
    }
  }
}

TEST(VtRedraw, EmptyRowsCostNothing) {
  // Rows with nothing to draw are skipped, not walked through with a line end each.
  Emulator emu(24, 80);
  emu.feed("\x1b[24;1H$ ");
  // Beyond what every redraw carries (the modes, the cursor and the attributes), the one row
  // drawn and its place.
  const Emulator empty(24, 80);
  EXPECT_LE(emu.formatted().size(), empty.formatted().size() + 15) << emu.formatted();
  EXPECT_EQ(test::vt_redraw_mismatch(emu), "");
}

}  // namespace
}  // namespace hand::vt
