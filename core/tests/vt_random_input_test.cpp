// Random bytes, weighted towards escape sequences, never break the screen nor its redraw (the
// long run of this is the fuzz target in bench/).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/vt_invariants.h"
#include "vt/emulator.h"
#include "vt/escape_remover.h"

namespace hand::vt {
namespace {

std::string random_chunk(std::mt19937& rng, std::size_t n) {
  static const std::string pieces[] = {
      "\x1b", "\x1b[", "\x1b]", "\x1bP", "\x1b[?", ";", ":", "0", "1", "2", "5", "9", "38", "48", "1049",
      "65535", "999999", "h", "l", "m", "r", "H", "J", "K", "L", "M", "@", "P", "X", "b", "S", "T", "\r",
      "\n", "\t", "\b", "\x07", "\x0e", "\x0f", "\x18", "\x9b", "\xe4\xb8\xad", "\xcc\x81", "\xf0\x9f\x98",
      "\xff", "abc", "\x1b(0", "\x1b" "7", "\x1b" "8", "\x1b" "c", "\x1bM", "\x1b\\", " ",
      // Modes a redraw must carry over: insert, origin, autowrap, input modes, G1, DECALN.
      "4", "6", "7", "1000", "1006", "2004", "\x1b)0", "\x1b#8",
      // Tab stops, the column switch, strings cut anywhere.
      "\x1bH", "g", "3g", "\t", "40", "3", "\x1b_", "\x1b^", "\xe4\xb8", "\xad"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  std::string s;
  while (s.size() < n) {
    if (coin(rng) == 0) {
      s += static_cast<char>(byte(rng));
    } else {
      s += pieces[pick(rng)];
    }
  }
  return s;
}

TEST(VtRandomInput, ScreenStaysWholeUnderRandomBytesAndResizes) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> rows(1, 40), cols(1, 100), len(1, 600), resize(0, 30);
  for (int round = 0; round < 60; ++round) {
    Emulator emu(rows(rng), cols(rng));
    EscapeRemover remover;
    for (int chunk = 0; chunk < 40; ++chunk) {
      const std::string bytes = random_chunk(rng, static_cast<std::size_t>(len(rng)));
      emu.feed(bytes);
      remover.feed(bytes);
      if (resize(rng) == 0) emu.resize(rows(rng), cols(rng));
      const std::string failure = test::vt_invariant_failure(emu);
      ASSERT_EQ(failure, "") << "round " << round << " chunk " << chunk;
      ASSERT_EQ(test::vt_redraw_mismatch(emu), "") << "round " << round << " chunk " << chunk;
    }
    emu.screen_text();
    emu.cursor_line_text();
    emu.formatted();
  }
}

// A watcher that starts at any byte of random output (the redraw, then the rest) ends with the
// terminal's screens and state.
TEST(VtRandomInput, AWatcherThatStartsAtAnyByteEndsWithTheTerminal) {
  std::mt19937 rng(4545);
  std::uniform_int_distribution<int> rows(1, 30), cols(1, 90), len(1, 500);
  for (int round = 0; round < 400; ++round) {
    const int r = rows(rng), c = cols(rng);
    const std::string bytes = random_chunk(rng, static_cast<std::size_t>(len(rng)));
    std::uniform_int_distribution<std::size_t> at(0, bytes.size());
    for (int cut = 0; cut < 6; ++cut) {
      const std::size_t k = at(rng);
      ASSERT_EQ(test::vt_watch_mismatch(r, c, std::string_view(bytes).substr(0, k), std::string_view(bytes).substr(k)), "")
          << "round " << round << ", " << r << "x" << c << ", cut at " << k << " of " << testing::PrintToString(bytes);
    }
  }
}

std::string written_continuation_failure(const Emulator& emu) {
  for (const Grid* g : {&emu.screen().active(), &emu.screen().main_grid()}) {
    for (int y = 0; y < g->rows(); ++y) {
      if (!g->row(y).wrapped) continue;
      if (y + 1 == g->rows()) return "bottom row marked";
      if (g->row(y + 1).cells[0].blank()) return "row " + std::to_string(y) + " runs on into a blank first cell";
    }
  }
  return {};
}

// Writing, erasing whole rows or their ends, scrolling, moving rows and resizing: a row marked
// as running on is never the bottom row, and the first cell of the row below it is still the
// character its wrap wrote there (overwritten perhaps, never blank). Inserting, deleting or
// erasing single characters, and erasing up to the cursor (EL 1, ED 1 on the top row), may
// blank that cell and are left out.
TEST(VtRandomInput, ARowRunsOnOnlyIntoTheContinuationItsWrapWrote) {
  static const char* const pieces[] = {
      "0123456789abc", "xyz", "q", "\r", "\n", "\r\n", "\x1b[K", "\x1b[2K", "\x1b[J", "\x1b[2J",
      "\x1b[L", "\x1b[2L", "\x1b[M", "\x1b[3M", "\x1b[S", "\x1b[2T", "\x1bM", "\x1b" "D", "\x1b" "E", "\x1b[2;5r",
      "\x1b[3;4r", "\x1b[r", "\x1b[H", "\x1b[4;1H", "\x1b[6;7H", "\x1b[2A", "\x1b[B", "\x1b[5G", "\x1b[99C",
      "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[?1049h", "\x1b[?1049l", "\x1b" "7", "\x1b" "8"};
  std::mt19937 rng(31);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> rows(2, 8), cols(3, 12), resize(0, 40);
  for (int round = 0; round < 400; ++round) {
    Emulator emu(rows(rng), cols(rng));
    std::string fed;  // for the failure message
    for (int step = 0; step < 150; ++step) {
      const char* piece = pieces[pick(rng)];
      fed += piece;
      emu.feed(piece);
      if (resize(rng) == 0) {
        emu.resize(rows(rng), cols(rng));
        fed += "<resize " + std::to_string(emu.rows()) + "x" + std::to_string(emu.cols()) + ">";
      }
      ASSERT_EQ(written_continuation_failure(emu), "") << "round " << round << ": " << testing::PrintToString(fed);
      ASSERT_EQ(test::vt_invariant_failure(emu), "") << "round " << round << ": " << testing::PrintToString(fed);
    }
  }
}

// Whatever the main screen shows, a new width (two columns or more, so that a wide character
// fits) lays its lines out again without losing or adding a character.
TEST(VtRandomInput, ANewWidthKeepsEveryCharacterOfTheMainScreensLines) {
  static const char* const pieces[] = {
      "0123456789abc", "xyz", "中文字符", "全", "\xf0\x9f\x98\x80", "e\xcc\x81", " ", "  ", "\r", "\n", "\r\n",
      "\x1b[K", "\x1b[2K", "\x1b[J", "\x1b[L", "\x1b[M", "\x1b[P", "\x1b[2@", "\x1b[3X", "\x1b[S", "\x1b[T", "\x1bM",
      "\x1b[2;5r", "\x1b[r", "\x1b[H", "\x1b[4;1H", "\x1b[6;7H", "\x1b[2A", "\x1b[5G", "\x1b[99C", "\x1b[31m",
      "\x1b[44m", "\x1b[m", "\x1b[?7l", "\x1b[?7h", "\t", "\b", "\x1b[?1049h", "\x1b[?1049l", "\x1b" "7", "\x1b" "8"};
  std::mt19937 rng(77);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> rows(2, 10), cols(2, 30), steps(1, 40);
  for (int round = 0; round < 300; ++round) {
    Emulator emu(rows(rng), cols(rng), 200);
    std::string fed;
    for (int change = 0; change < 8; ++change) {
      for (int step = steps(rng); step > 0; --step) {
        const char* piece = pieces[pick(rng)];
        fed += piece;
        emu.feed(piece);
      }
      const std::vector<std::string> before = test::vt_main_lines(emu);
      const int r = rows(rng), c = cols(rng);
      emu.resize(r, c);
      fed += "<resize " + std::to_string(r) + "x" + std::to_string(c) + ">";
      if (emu.screen().main_grid().history() == 200) break;  // the oldest rows may have gone
      ASSERT_EQ(test::vt_main_lines(emu), before) << "round " << round << ": " << testing::PrintToString(fed);
      ASSERT_EQ(test::vt_invariant_failure(emu), "") << "round " << round << ": " << testing::PrintToString(fed);
      ASSERT_EQ(test::vt_redraw_mismatch(emu), "") << "round " << round << ": " << testing::PrintToString(fed);
    }
  }
}

}  // namespace
}  // namespace hand::vt
