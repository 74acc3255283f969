// Random bytes, weighted towards escape sequences, never break the screen nor its redraw (the
// long run of this is the fuzz target in bench/).
#include <gtest/gtest.h>

#include <random>
#include <string>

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
      "\xff", "abc", "\x1b(0", "\x1b" "7", "\x1b" "8", "\x1b" "c", "\x1bM", "\x1b\\", " "};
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

}  // namespace
}  // namespace hand::vt
