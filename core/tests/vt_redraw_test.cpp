// The redraw of a screen, fed into a fresh emulator of the same size, rebuilds that screen:
// every cell, the joined rows and the cursor.
#include <gtest/gtest.h>

#include <string>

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

TEST(VtRedraw, EmptyRowsCostNothing) {
  // Rows with nothing to draw are skipped, not walked through with a line end each.
  Emulator emu(24, 80);
  emu.feed("\x1b[24;1H$ ");
  EXPECT_LE(emu.formatted().size(), 40u) << emu.formatted();
  EXPECT_EQ(test::vt_redraw_mismatch(emu), "");
}

}  // namespace
}  // namespace hand::vt
