#pragma once
// What must hold for a screen after any input: the cursor inside, every row as wide as the
// screen, wide characters whole, the scroll region inside. Empty when all hold.
#include <string>

#include "term/vt/emulator.h"

namespace hand::test {

inline std::string vt_invariant_failure(const vt::Emulator& emu) {
  const vt::Screen& s = emu.screen();
  const vt::Grid& g = s.active();
  if (g.rows() != emu.rows() || g.cols() != emu.cols()) return "grid size";
  if (s.main_grid().rows() != emu.rows() || s.main_grid().cols() != emu.cols()) return "main grid size";
  if (emu.cursor().row < 0 || emu.cursor().row >= emu.rows()) return "cursor row";
  if (emu.cursor().col < 0 || emu.cursor().col >= emu.cols()) return "cursor column";
  if (s.scroll_top() < 0 || s.scroll_top() > s.scroll_bottom() || s.scroll_bottom() >= emu.rows())
    return "scroll region";
  for (int y = 0; y < g.rows(); ++y) {
    const auto& cells = g.row(y).cells;
    if (static_cast<int>(cells.size()) != g.cols()) return "row " + std::to_string(y) + " width";
    for (std::size_t x = 0; x < cells.size(); ++x) {
      if (cells[x].width == 2 && (x + 1 >= cells.size() || cells[x + 1].width != 0))
        return "wide character without its right half at " + std::to_string(y) + "," + std::to_string(x);
      if (cells[x].width == 0 && (x == 0 || cells[x - 1].width != 2))
        return "right half without its character at " + std::to_string(y) + "," + std::to_string(x);
    }
  }
  return {};
}

}  // namespace hand::test
