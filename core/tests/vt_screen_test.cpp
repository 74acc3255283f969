// Screen writing: what bytes do to the cells, the cursor and the wrapped flags.
#include <gtest/gtest.h>

#include <string>

#include "support/vt_invariants.h"
#include "util/utf8.h"
#include "vt/emulator.h"

namespace hand::vt {
namespace {

struct TextCase {
  const char* name;
  int rows, cols;
  std::string input;
  std::string text;
  int cursor_row, cursor_col;
};

TEST(VtScreen, TextAndCursorAfterInput) {
  const TextCase cases[] = {
      {"plain", 5, 10, "hello", "hello", 0, 5},
      {"crlf", 5, 10, "a\r\nb\r\nc", "a\nb\nc", 2, 1},
      {"lf_keeps_column", 5, 10, "ab\ncd", "ab\n  cd", 1, 4},
      {"wrap_joins_rows", 5, 4, "abcdefgh", "abcdefgh", 1, 3},
      {"pending_wrap_no_scroll", 2, 4, "abcd", "abcd", 0, 3},
      {"pending_wrap_then_cr", 3, 4, "abcd\rX", "Xbcd", 0, 1},
      {"scroll", 2, 5, "1\r\n2\r\n3", "2\n3", 1, 1},
      {"tabs", 3, 20, "a\tb\tc", "a       b       c", 0, 17},
      {"tab_back_and_forth", 3, 30, "\tq\x1b[3Z<\x1b[2I>", "<       q       >", 0, 17},
      {"relative_moves", 5, 10, "\x1b[2;2Ha\x1b[3aB\x1b[2eC", "\n a   B\n\n      C", 3, 7},
      {"tab_stops_at_margin", 3, 10, "a\t\t\tb", "a        b", 0, 9},
      {"backspace", 3, 10, "abc\b\bX", "aXc", 0, 2},
      {"erase_line", 3, 10, "abcdef\x1b[3D\x1b[K", "abc", 0, 3},
      {"erase_line_start", 3, 10, "abcdef\x1b[3D\x1b[1K", "    ef", 0, 3},
      {"erase_display_below", 3, 10, "aa\r\nbb\r\ncc\x1b[2;2H\x1b[J", "aa\nb", 1, 1},
      {"erase_display_above", 3, 10, "aa\r\nbb\r\ncc\x1b[2;1H\x1b[1J", "\n b\ncc", 1, 0},
      {"erase_chars", 3, 10, "abcdef\x1b[1G\x1b[2X", "  cdef", 0, 0},
      {"insert_chars", 3, 6, "abcdef\x1b[2G\x1b[2@", "a  bcd", 0, 1},
      {"delete_chars", 3, 6, "abcdef\x1b[2G\x1b[2P", "adef", 0, 1},
      {"insert_mode", 3, 6, "abc\x1b[1G\x1b[4hXY\x1b[4l", "XYabc", 0, 2},
      {"cup_and_clamp", 3, 5, "\x1b[9;9HZ", "\n\n    Z", 2, 4},
      {"wide_chars", 3, 6, "\xe4\xb8\xad\xe6\x96\x87!", "中文!", 0, 5},
      {"wide_wraps_first", 3, 5, "abcd\xe4\xb8\xad", "abcd中", 1, 2},
      {"wide_overwritten_half", 3, 6, "\xe4\xb8\xad\x1b[2Gx", " x", 0, 2},
      {"combining", 3, 6, "e\xcc\x81x", "e\xcc\x81x", 0, 2},
      {"invalid_utf8", 3, 6, "a\xff\xc3(b", "a\xef\xbf\xbd\xef\xbf\xbd(b", 0, 5},
      {"scroll_region_lf", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\nX", "1\n3\nX\n4", 2, 1},
      {"reverse_index_top", 3, 5, "a\r\nb\x1b[H\x1bMz", "z\na\nb", 0, 1},
      {"insert_lines", 4, 5, "1\r\n2\r\n3\r\n4\x1b[2;1H\x1b[L", "1\n\n2\n3", 1, 0},
      {"delete_lines_region", 4, 5, "1\r\n2\r\n3\r\n4\x1b[1;3r\x1b[1;1H\x1b[M", "2\n3\n\n4", 0, 0},
      {"origin_mode", 5, 5, "\x1b[2;4r\x1b[?6h\x1b[1;1HO\x1b[9;1HP", "\nO\n\nP", 3, 1},
      {"save_restore", 3, 8, "ab\x1b" "7\x1b[3;5Hzz\x1b" "8c", "abc\n\n    zz", 0, 3},
      {"autowrap_off", 3, 4, "\x1b[?7labcdefg", "abcg", 0, 3},
      {"rep", 3, 8, "x\x1b[4b", "xxxxx", 0, 5},
      {"line_drawing", 3, 8, "\x1b(0lqk\x1b(Bq", "┌─┐q", 0, 4},
      {"osc_title_ignored", 3, 8, "\x1b]0;title\x07" "a\x1b]2;t2\x1b\\b", "ab", 0, 2},
      {"unknown_sequences_ignored", 3, 8, "a\x1b[?1234;5z\x1bPq#0;1\x1b\\\x1b[>c\x1b_apc\x1b\\b", "ab", 0, 2},
      {"controls_inside_csi", 3, 8, "a\x1b[\r2Cb", "a b", 0, 3},
      {"alt_screen_1049", 3, 8, "main\x1b[?1049hALT\x1b[?1049lX", "mainX", 0, 5},
      {"alt_screen_47_keeps_cursor", 3, 8, "main\x1b[?47h\x1b[2;2HA\x1b[?47l", "main", 1, 2},
      // dialog leaves the alternate screen twice; the second leave restores the cursor again.
      {"alt_screen_1049_left_twice", 12, 40, "\x1b[2J\x1b[3;5H\x1b[?1049h\x1b[?1049l\x1b[10;1H\x1b[?1049lX",
       "\n\n    X", 2, 5},
      // Each screen has one saved cursor, which mode 1049 shares with ESC 7 on the main screen.
      // The xterm rule; tmux keeps the cursor of 1049 apart and leaves the cursor where it is
      // when nothing was saved.
      {"alt_screen_1049_left_unsaved", 12, 40, "\x1b[5;5H\x1b[?1049lX", "X", 0, 1},
      {"alt_screen_1049_left_restores_esc7", 12, 40, "\x1b[3;3H\x1b" "7\x1b[5;5H\x1b[?1049lX", "\n\n  X", 2, 3},
      {"alt_screen_1049_set_saves_over_esc7", 12, 40, "\x1b[3;3H\x1b" "7\x1b[6;6H\x1b[?1049h\x1b[?1049l\x1b" "8X",
       "\n\n\n\n\n     X", 5, 6},
      {"esc8_on_alt_screen_has_its_own", 12, 40, "\x1b[3;3H\x1b" "7\x1b[?1049h\x1b" "8X", "X", 0, 1},
      {"esc7_on_alt_screen_kept_for_it", 12, 40, "\x1b[?1049h\x1b[5;5H\x1b" "7\x1b[?1049l\x1b[?1049h\x1b" "8X",
       "\n\n\n\n    X", 4, 5},
      // ESC 8 leaves autowrap as it is (xterm and tmux).
      {"restore_keeps_autowrap", 3, 4, "\x1b" "7\x1b[?7l\x1b" "8abcdefg", "abcg", 0, 3},
      // DECALN: "E" everywhere, margins and origin mode reset (xterm; tmux keeps origin mode),
      // cursor home.
      {"screen_alignment", 3, 4, "ab\x1b[2;3r\x1b[?6h\x1b[3;3H\x1b#8", "EEEE\nEEEE\nEEEE", 0, 0},
      {"screen_alignment_then_moves", 3, 4, "ab\x1b[2;3r\x1b[?6h\x1b#8X\x1b[3;1HY\x1b[3;4H\nZ",
       "EEEE\nYEEE\n   Z", 2, 3},
      {"ris", 3, 8, "abc\x1b[31m\x1b" "cx", "x", 0, 1},
      {"trailing_spaces_dropped", 3, 8, "a   \r\n   \r\n", "a", 2, 0},
      {"trailing_unicode_space_dropped", 3, 8, "a\xe3\x80\x80\r\nb\xc2\xa0", "a\nb", 1, 2},
  };
  for (const auto& c : cases) {
    Emulator emu(c.rows, c.cols);
    emu.feed(c.input);
    EXPECT_EQ(emu.screen_text(), c.text) << c.name;
    EXPECT_EQ(emu.cursor().row, c.cursor_row) << c.name;
    EXPECT_EQ(emu.cursor().col, c.cursor_col) << c.name;
  }
}

TEST(VtScreen, WrappedFlagMarksContinuedRows) {
  Emulator emu(4, 5);
  emu.feed("abcdefg\r\nxy");
  const Grid& g = emu.screen().active();
  EXPECT_TRUE(g.row(0).wrapped);
  EXPECT_FALSE(g.row(1).wrapped);
  EXPECT_FALSE(g.row(2).wrapped);
  // Erasing to the end of a wrapped row ends its line there (as xterm does); moving with a
  // line feed does not.
  Emulator erased(4, 5);
  erased.feed("abcdefg\x1b[1;3H\x1b[K\x1b[2;3H");
  EXPECT_EQ(erased.screen_text(), "ab\nfg");
  Emulator fed(4, 5);
  fed.feed("abcdefg\x1b[1;3H\n");
  EXPECT_EQ(fed.screen_text(), "abcdefg");
  // Exactly full rows do not wrap until the next character comes.
  Emulator full(3, 5);
  full.feed("abcde\r\n");
  EXPECT_FALSE(full.screen().active().row(0).wrapped);
}

// On 6 x 10, "0123456789abc" wraps into a second row. The rows stay one line while the second
// still continues the first where it was written, and part once nothing of it follows there:
// its characters erased, the row deleted, or either row moved away across a scroll region's
// edge. Where tmux differs it is noted; it keeps stale flags in some region scrolls and parts
// rows that moved together.
TEST(VtScreen, ARowRunsOnOnlyWhileItsContinuationFollowsIt) {
  struct RunOnCase {
    const char* name;
    std::string input;
    std::string text;
  };
  const RunOnCase cases[] = {
      // Parted.
      {"erase_line_from_first_column", "0123456789abc\r\x1b[Kafter", "0123456789\nafter"},
      {"erase_whole_line", "0123456789abc\x1b[2Kafter", "0123456789\n   after"},
      {"erase_display_from_first_column", "0123456789abc\r\x1b[Jafter", "0123456789\nafter"},
      // tmux joins these three: nothing of the continuation was left before "after" came.
      {"erase_line_start_leaving_nothing", "0123456789abc\x1b[1K\rafter", "0123456789\nafter"},
      {"erase_chars_leaving_nothing", "0123456789abc\r\x1b[3Xafter", "0123456789\nafter"},
      {"delete_chars_leaving_nothing", "0123456789abc\r\x1b[3Pafter", "0123456789\nafter"},
      {"delete_line", "0123456789abc\x1b[M\x1b[2;1Hafter", "0123456789\nafter"},
      {"insert_line_below", "\x1b[1;3r0123456789abc\x1b[2;1H\x1b[L\x1b[3;1Hafter\x1b[r", "0123456789\n\nafter"},
      {"delete_line_at_region_top", "\x1b[3;1H0123456789abc\x1b[1;3r\x1b[M\x1b[r", "\n0123456789\n\nabc"},
      {"reverse_index_at_region_top", "0123456789abc\x1b[2;4r\x1b[2;1H\x1bM\x1b[r\x1b[2;1Hafter",
       "0123456789\nafter\nabc"},
      // tmux keeps the stale flag in these five and joins rows that are apart.
      {"scroll_up_region_away_from_row_below", "\x1b[3;1H0123456789abc\x1b[1;3r\x1b[S\x1b[r", "\n0123456789\n\nabc"},
      {"line_feed_region_away_from_row_below", "\x1b[3;1H0123456789abc\x1b[1;3r\x1b[3;1H\n\x1b[r",
       "\n0123456789\n\nabc"},
      {"scroll_up_region_away_from_row_above", "0123456789abc\x1b[2;4r\x1b[S\x1b[r\x1b[2;1Hafter", "0123456789\nafter"},
      {"scroll_down_pushes_continuation_out", "\x1b[2;1H0123456789abc\x1b[4;1Hzzz\x1b[1;3r\x1b[T\x1b[r",
       "\n\n0123456789\nzzz"},
      {"insert_line_pushes_continuation_out", "\x1b[2;1H0123456789abc\x1b[4;1Hzzz\x1b[1;3r\x1b[1;1H\x1b[L\x1b[r",
       "\n\n0123456789\nzzz"},
      // Still joined.
      {"goes_on_writing", "0123456789abcdefghijKLM", "0123456789abcdefghijKLM"},
      {"tail_of_continuation_erased", "0123456789abcdef\x1b[2;3H\x1b[K", "0123456789ab"},
      {"start_of_continuation_erased", "0123456789abcdef\x1b[2;2H\x1b[1K", "0123456789  cdef"},
      {"continuation_overwritten", "0123456789abc\x1b[2;1HX", "0123456789Xbc"},
      {"scrolled_off_the_screen_top", "\x1b[6;1H0123456789abc", "\n\n\n\n0123456789abc"},
      {"scrolled_in_its_region", "\x1b[1;3r\x1b[3;1H0123456789abc\x1b[r", "\n0123456789abc"},
      {"delete_line_above", "x\r\n0123456789abc\x1b[1;1H\x1b[M", "0123456789abc"},
      {"insert_line_above", "\x1b[2;1H0123456789abc\x1b[1;1H\x1b[L", "\n\n0123456789abc"},
      // tmux parts these two, though both rows moved together.
      {"scroll_down_moves_both", "0123456789abc\x1b[T\x1b[2;1Hafter", "\nafter56789abc"},
      {"reverse_index_moves_both", "\x1b[2;4r\x1b[2;1H0123456789abc\x1b[2;1H\x1bM\x1b[3;1Hafter\x1b[r",
       "\n\nafter56789abc"},
      // The last row has no row below to run on into.
      {"last_row_below_the_region", "\x1b[1;3r\x1b[6;1H0123456789abc\x1b[r", "\n\n\n\n\nabc3456789"},
  };
  for (const auto& c : cases) {
    Emulator emu(6, 10);
    emu.feed(c.input);
    EXPECT_EQ(emu.screen_text(), c.text) << c.name;
    // A watcher's redraw shows the same lines.
    Emulator redrawn(6, 10);
    redrawn.feed(emu.formatted());
    EXPECT_EQ(redrawn.screen_text(), c.text) << c.name;
  }
  // The line check reads the prompt written over an erased continuation alone.
  Emulator prompt(6, 40);
  prompt.feed("sudo " + std::string(40, 'x') + "\r\x1b[K$ echo fine");
  EXPECT_EQ(prompt.cursor_line_text(), "$ echo fine");
}

TEST(VtScreen, CursorLineJoinsWrappedRowsInFullWidth) {
  Emulator emu(5, 10);
  emu.feed("old line\r\n$ echo 12345 67890 abc");
  EXPECT_EQ(emu.cursor_line_text(), "$ echo 12345 67890 abc");
  // Blank cells inside count as spaces; the rows above that did not wrap are not part of it.
  Emulator gap(5, 8);
  gap.feed("$ ab\x1b[2Ccdefg");
  EXPECT_EQ(gap.cursor_line_text(), "$ ab  cdefg");
}

// A wide character that would start in the last column leaves that cell blank and goes on to
// the next row. The line check and the screen text read the line as typed: without that cell,
// however it came to be blank, while a space written there stays. Two cases on 80
// columns: `cat` echoing what was typed, and bash's readline, which writes a space into the
// last column and erases it with EL before writing the character (xterm erases the space at
// the pending wrap, so the cell is blank; tmux keeps the space and joins "sudo 中文").
TEST(VtScreen, TheBlankAWideCharacterLeftAtARowEndIsNoText) {
  struct GapCase {
    const char* name;
    int rows, cols;
    std::string input;
    std::string line;
    std::string text = "";  // the screen's last line, when not the same
  };
  const std::string x73(73, 'x'), x74(74, 'x'), x70(70, 'x');
  const GapCase cases[] = {
      {"cat_sudo_wraps", 5, 80, x74 + " sudo中文", x74 + " sudo中文"},
      {"cat_sudo_fits", 5, 80, x73 + " sudo中文", x73 + " sudo中文"},
      {"cat_rm_folder", 5, 80, x70 + " rm -rf /中文目录", x70 + " rm -rf /中文目录"},
      {"readline_space_erased", 5, 80, "$ " + std::string(72, 'x') + " sudo \x1b[K中文",
       "$ " + std::string(72, 'x') + " sudo中文"},
      // A space typed into the last column is echoed by readline, then " \r" moves to the next
      // row, where the character overwrites the second space: the typed space is text.
      {"readline_typed_space_kept", 5, 80, "$ " + std::string(77, 'x') + "  \r中文", "$ " + std::string(77, 'x') + " 中文"},
      // The cells a move skipped are blanks inside the line; the screen text leaves out a
      // row's trailing blanks (as tmux's joined capture does).
      {"only_the_last_cell", 5, 10, "0123456\x1b[10G中", "0123456  中", "0123456中"},
      {"two_gaps", 5, 5, "abcd中ef文gh", "abcd中ef文gh"},
      {"scrolled_at_the_bottom", 2, 5, "top\r\nabcd中", "abcd中"},
  };
  for (const auto& c : cases) {
    Emulator emu(c.rows, c.cols);
    emu.feed(c.input);
    EXPECT_EQ(emu.cursor_line_text(), c.line) << c.name;
    const std::string text = emu.screen_text();
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.text.empty() ? c.line : c.text) << c.name;
  }
}

TEST(VtScreen, ScrollbackKeepsTwoThousandRows) {
  Emulator emu(3, 10);
  for (int i = 0; i < 2500; ++i) emu.feed(std::to_string(i) + "\r\n");
  const Grid& g = emu.screen().main_grid();
  EXPECT_EQ(g.history(), 2000);
  std::string oldest;
  g.append_cell_text(g.history_row(0).cells[0], oldest);
  g.append_cell_text(g.history_row(0).cells[1], oldest);
  g.append_cell_text(g.history_row(0).cells[2], oldest);
  EXPECT_EQ(oldest, "498");
  EXPECT_EQ(emu.screen_text(), "2498\n2499");
  // The alternate screen has none.
  emu.feed("\x1b[?1049h");
  for (int i = 0; i < 10; ++i) emu.feed("x\r\n");
  EXPECT_EQ(emu.screen().active().history(), 0);
  emu.feed("\x1b[?1049l");
  EXPECT_EQ(emu.screen_text(), "2498\n2499");
}

TEST(VtScreen, ResizeKeepsCursorInsideBothScreens) {
  Emulator emu(10, 20);
  emu.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\x1b[8;15H");
  emu.resize(4, 10);
  EXPECT_EQ(emu.rows(), 4);
  EXPECT_EQ(emu.cols(), 10);
  EXPECT_EQ(emu.cursor().row, 3);
  EXPECT_EQ(emu.cursor().col, 9);
  EXPECT_EQ(emu.screen_text(), "5\n6\n7\n8");
  emu.resize(6, 30);
  EXPECT_EQ(emu.screen_text(), "3\n4\n5\n6\n7\n8");
  EXPECT_EQ(emu.cursor().row, 5);
  // The alternate screen is resized too and the main cursor comes back inside.
  emu.feed("\x1b[?1049h\x1b[6;30Hz");
  emu.resize(3, 8);
  EXPECT_EQ(emu.cursor().row, 2);
  EXPECT_EQ(emu.cursor().col, 7);
  emu.feed("\x1b[?1049l");
  EXPECT_LT(emu.cursor().row, 3);
  EXPECT_LT(emu.cursor().col, 8);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(emu.screen().active().row(y).cells.size(), 8u);
}

std::string cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) append_utf8(s, static_cast<char32_t>(0x4E00 + i));
  return s;
}

// A new width lays the main screen's lines out again (its rows that wrapped are one line), the
// history too, so nothing is cut from a line; the cursor stays on its character. The program
// on the alternate screen redraws for the new size: its rows are cut, and a cut row no longer
// runs on into the next. tmux agrees on the text of the main screen's cases and where the
// cursor ends after a line; it differs where noted.
TEST(VtScreen, ANewWidthRewrapsTheMainScreensLines) {
  struct RewrapCase {
    const char* name;
    int rows, cols;
    std::string input;
    std::vector<std::pair<int, int>> sizes;  // rows, columns, in turn
    std::string after;                       // fed at the last size
    std::string text;
    int cursor_row, cursor_col;
  };
  const RewrapCase cases[] = {
      // Row by row 78 cells and the gap where the 40th character no longer fits.
      {"cjk_line_narrower", 10, 80, cjk(88), {{10, 79}}, "", cjk(88), 2, 20},
      {"cjk_line_narrower_then_wider", 10, 80, cjk(88), {{10, 79}, {10, 81}}, "", cjk(88), 2, 16},
      {"ascii_line_narrower", 5, 80, std::string(88, 'x'), {{5, 79}}, "", std::string(88, 'x'), 1, 9},
      // The line fills its last row: the next character goes on with it.
      {"full_last_row_goes_on", 5, 10, "abcdefghij", {{5, 5}}, "X", "abcdefghijX", 2, 1},
      // tmux moves the cursor off its character here.
      {"cursor_stays_on_its_character", 6, 10, "abcdefghijKLMNO\r\nsecond\x1b[1;3H", {{6, 6}}, "Z",
       "abZdefghijKLMNO\nsecond", 0, 3},
      {"wide_character_at_the_new_edge", 5, 10, "ab中cd", {{5, 3}}, "", "ab中cd", 2, 1},
      {"wider_joins_what_wrapped", 5, 4, "ab中cd中e", {{5, 9}}, "", "ab中cd中e", 0, 8},
      // Lines that wrapped in the history come back whole when the screen grows again; tmux
      // keeps the cursor's row and moves the rows above it into the history instead.
      {"history_rewrapped", 3, 10, "0123456789abcdefghij\r\nline2\r\nline3\r\n$ ", {{3, 20}, {5, 20}}, "",
       "0123456789abcdefghij\nline2\nline3\n$", 3, 2},
      {"blanks_inside_a_line_stay", 4, 10, "ab\x1b[6Gcdefghij", {{4, 4}}, "", "ab   cdefghij", 3, 1},
      {"alternate_screen_rows_cut", 4, 10, "main\x1b[?1049h\x1b[Halt0123456789XYZ", {{4, 6}}, "", "alt012\n789XYZ", 1, 5},
      {"main_screen_under_the_alternate_one", 4, 10, "abcdefghijKLMNO\x1b[?1049hfull", {{4, 5}}, "\x1b[?1049l!",
       "abcdefghijKLMNO!", 3, 1},
  };
  for (const auto& c : cases) {
    Emulator emu(c.rows, c.cols);
    emu.feed(c.input);
    for (const auto& [rows, cols] : c.sizes) emu.resize(rows, cols);
    emu.feed(c.after);
    EXPECT_EQ(emu.screen_text(), c.text) << c.name;
    EXPECT_EQ(emu.cursor().row, c.cursor_row) << c.name;
    EXPECT_EQ(emu.cursor().col, c.cursor_col) << c.name;
    EXPECT_EQ(test::vt_invariant_failure(emu), "") << c.name;
    EXPECT_EQ(test::vt_redraw_mismatch(emu), "") << c.name;
  }
  // The line at the cursor reads whole at any width.
  Emulator typed(5, 20);
  typed.feed("$ echo 中文" + std::string(20, 'x') + "文件");
  for (const int cols : {7, 13, 31}) {
    typed.resize(5, cols);
    EXPECT_EQ(typed.cursor_line_text(), "$ echo 中文" + std::string(20, 'x') + "文件") << cols;
  }
}

TEST(VtScreen, AttributesInAllColourForms) {
  Emulator emu(2, 20);
  emu.feed("\x1b[1;31ma\x1b[0;38;5;200mb\x1b[38:2:1:2:3mc\x1b[38:2::4:5:6md\x1b[48;2;7;8;9me"
           "\x1b[0;94;103mf\x1b[4:0;7;9mg\x1b[22;27;39;49mh");
  const Row& r = emu.screen().active().row(0);
  EXPECT_EQ(r.cells[0].attr(), (Attr{kColorIndexed | 1, 0, kBold}));
  EXPECT_EQ(r.cells[1].attr(), (Attr{kColorIndexed | 200, 0, 0}));
  EXPECT_EQ(r.cells[2].attr(), (Attr{kColorRgb | 0x010203, 0, 0}));
  EXPECT_EQ(r.cells[3].attr(), (Attr{kColorRgb | 0x040506, 0, 0}));
  EXPECT_EQ(r.cells[4].attr(), (Attr{kColorRgb | 0x040506, kColorRgb | 0x070809, 0}));
  EXPECT_EQ(r.cells[5].attr(), (Attr{kColorIndexed | 12, kColorIndexed | 11, 0}));
  EXPECT_EQ(r.cells[6].attr(), (Attr{kColorIndexed | 12, kColorIndexed | 11, kInverse | kStrike}));
  EXPECT_EQ(r.cells[7].attr(), (Attr{0, 0, kStrike}));
  // Erasing paints the current background.
  emu.feed("\x1b[2;1H\x1b[44m\x1b[K");
  EXPECT_EQ(emu.screen().active().row(1).cells[19].bg, kColorIndexed | 4);
}

TEST(VtScreen, FormattedRenderingOrder) {
  Emulator emu(3, 10);
  emu.feed("\x1b[?25l\x1b[31mab\x1b[2;4H\x1b[1m");
  const std::string f = emu.formatted();
  // Visibility, reset, home and clear first; the cursor and the current attributes last.
  EXPECT_EQ(f.rfind("\x1b[?25l\x1b[m\x1b[H\x1b[J", 0), 0u) << f;
  EXPECT_NE(f.find("\x1b[0;31mab"), std::string::npos) << f;
  const std::string tail = "\x1b[2;4H\x1b[0;1;31m";
  EXPECT_EQ(f.substr(f.size() - tail.size()), tail) << f;
  emu.feed("\x1b[?25h");
  EXPECT_EQ(emu.formatted().rfind("\x1b[?25h\x1b[m\x1b[H\x1b[J", 0), 0u);
}

TEST(VtScreen, ScreenAlignmentWritesPlainCells) {
  // Written over wrapped, coloured and wide cells; the current colours stay, bold and the
  // other attributes go (as xterm does).
  Emulator emu(3, 4);
  emu.feed("\x1b[1;4;31;42mabcdef\xe4\xb8\xad\x1b#8");
  for (int y = 0; y < 3; ++y) {
    const Row& row = emu.screen().active().row(y);
    EXPECT_FALSE(row.wrapped) << y;
    for (const Cell& c : row.cells) {
      EXPECT_EQ(c.cp, U'E');
      EXPECT_EQ(c.width, 1);
      EXPECT_EQ(c.attr(), Attr{});
    }
  }
  EXPECT_EQ(emu.screen().attr(), (Attr{kColorIndexed | 1, kColorIndexed | 2, 0}));
  EXPECT_EQ(emu.screen_text(), "EEEE\nEEEE\nEEEE");
}

TEST(VtScreen, CursorVisibilityAndAlternateScreen) {
  Emulator emu(3, 10);
  EXPECT_TRUE(emu.cursor_visible());
  emu.feed("\x1b[?25l\x1b[?1049h");
  EXPECT_FALSE(emu.cursor_visible());
  EXPECT_TRUE(emu.alternate_screen());
  emu.feed("\x1b[?25h\x1b[?1049l");
  EXPECT_TRUE(emu.cursor_visible());
  EXPECT_FALSE(emu.alternate_screen());
}

TEST(VtScreen, ApplicationCursorKeysFollowDecckm) {
  Emulator emu(3, 10);
  EXPECT_FALSE(emu.application_cursor_keys());
  const std::pair<const char*, bool> steps[] = {
      {"\x1b[?1h", true},    {"\x1b[?1049h", true}, {"\x1b[?1l", false}, {"\x1b[?25;1h", true},
      {"\x1b[?1049l", true}, {"\x1b" "c", false},   {"\x1b[1h", false},  {"\x1b[?1h\x1b[?1;7l", false},
  };
  for (const auto& [bytes, on] : steps) {
    emu.feed(bytes);
    EXPECT_EQ(emu.application_cursor_keys(), on) << bytes;
  }
}

TEST(VtScreen, MouseModesAndBracketedPasteFollowXterm) {
  // One tracking mode at a time, turned off by resetting any; one encoding, turned off only by
  // its own number (tmux keeps encodings apart and clears them one by one).
  struct Step {
    const char* bytes;
    int tracking, encoding;
    bool paste;
  };
  const Step steps[] = {
      {"\x1b[?1000h", 1000, 0, false},      {"\x1b[?1002h", 1002, 0, false},
      {"\x1b[?1000l", 0, 0, false},         {"\x1b[?1003;1006h", 1003, 1006, false},
      {"\x1b[?1005l", 1003, 1006, false},   {"\x1b[?1015h", 1003, 1015, false},
      {"\x1b[?1015l\x1b[?9h", 9, 0, false}, {"\x1b[?2004h", 9, 0, true},
      {"\x1b[2004h", 9, 0, true},           {"\x1b[?2004;9l", 0, 0, false},
      {"\x1b[?1001;1005;2004h\x1b" "c", 0, 0, false},
  };
  Emulator emu(3, 10);
  for (const Step& s : steps) {
    emu.feed(s.bytes);
    EXPECT_EQ(emu.screen().mouse(), (MouseModes{s.tracking, s.encoding})) << testing::PrintToString(s.bytes);
    EXPECT_EQ(emu.screen().bracketed_paste(), s.paste) << testing::PrintToString(s.bytes);
  }
}

// The 80/132-column switch (mode 3) where the terminal's size is given by term_open and
// term_resize. xterm is not installed here, so the expectations are what xterm does with the
// switch allowed (mode 40; its default is not allowed, and then mode 3 does nothing) and DEC
// defines for DECCOLM besides the width: the screen in use erased, the scroll margins reset,
// the cursor home; origin mode unchanged. The smallest case on 80x24 leaves X at row
// 1, column 1 and the cursor after it at row 1, column 2. (tmux 3.3a, for comparison, clears
// and homes without mode 40 and keeps the margins.)
TEST(VtScreen, ColumnSwitchClearsOnlyWhileAllowed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    int cursor_row, cursor_col;
    int top, bottom;  // the scroll region after it
  };
  const Case cases[] = {
      {"smallest_case", "ab\x1b[?40h\x1b[?3lX", "X", 0, 1, 0, 23},
      {"to_132_columns", "ab\x1b[?40h\x1b[?3hX", "X", 0, 1, 0, 23},
      {"not_allowed", "ab\x1b[?3lX", "abX", 0, 3, 0, 23},
      {"not_allowed_132", "ab\x1b[?3hX", "abX", 0, 3, 0, 23},
      {"allowed_then_not", "ab\x1b[?40h\x1b[?40l\x1b[?3lX", "abX", 0, 3, 0, 23},
      {"allowed_in_the_same_sequence", "ab\x1b[?40;3hX", "X", 0, 1, 0, 23},
      {"allowed_after_it_in_the_same_sequence", "ab\x1b[?3;40hX", "abX", 0, 3, 0, 23},
      {"reset_forgets_it", "\x1b[?40h\x1b" "cab\x1b[?3lX", "abX", 0, 3, 0, 23},
      {"margins_reset", "\x1b[?40h\x1b[5;10r\x1b[8;3Hab\x1b[?3lX", "X", 0, 1, 0, 23},
      {"home_in_origin_mode_is_the_top_left", "\x1b[?40h\x1b[5;10r\x1b[?6hab\x1b[?3lX", "X", 0, 1, 0, 23},
      {"pending_wrap_ends", "\x1b[?40h" + std::string(80, 'w') + "\x1b[?3lX", "X", 0, 1, 0, 23},
      {"rows_below", "a\r\nb\r\nc\x1b[?40h\x1b[?3h\x1b[3;1HX", "\n\nX", 2, 1, 0, 23},
  };
  for (const Case& c : cases) {
    Emulator emu(24, 80);
    emu.feed(c.bytes);
    EXPECT_EQ(emu.screen_text(), c.text) << c.name;
    EXPECT_EQ(emu.cursor().row, c.cursor_row) << c.name;
    EXPECT_EQ(emu.cursor().col, c.cursor_col) << c.name;
    EXPECT_EQ(emu.screen().scroll_top(), c.top) << c.name;
    EXPECT_EQ(emu.screen().scroll_bottom(), c.bottom) << c.name;
    EXPECT_EQ(emu.cols(), 80) << c.name;  // the size is never the program's
    EXPECT_EQ(emu.rows(), 24) << c.name;
  }
  // Origin mode stays: a later position is read inside the region set after it.
  Emulator origin(24, 80);
  origin.feed("\x1b[?40h\x1b[?6h\x1b[?3l");
  EXPECT_TRUE(origin.screen().origin_mode());
  // The erase takes the current background, as ED 2 does, and keeps the history.
  Emulator coloured(3, 10);
  coloured.feed("1\r\n2\r\n3\r\n4\x1b[?40h\x1b[44m\x1b[?3h");
  EXPECT_EQ(coloured.screen().active().row(2).cells[9].bg, kColorIndexed | 4);
  EXPECT_EQ(coloured.screen().main_grid().history(), 1);
  EXPECT_EQ(coloured.screen_text(), "");
  // On the alternate screen it erases that one; the main screen comes back whole.
  Emulator alternate(5, 10);
  alternate.feed("main\x1b[?1049h\x1b[Hfull\x1b[?40h\x1b[?3l");
  EXPECT_EQ(alternate.screen_text(), "");
  alternate.feed("\x1b[?1049l");
  EXPECT_EQ(alternate.screen_text(), "main");
}

}  // namespace
}  // namespace hand::vt
