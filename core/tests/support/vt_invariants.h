#pragma once
// What must hold for a screen after any input: the cursor inside, every row as wide as the
// screen, wide characters whole, the scroll region inside, a row marked as running on only
// into a row below that holds some of its continuation; and its redraw must rebuild it.
// Empty when all hold.
#include <algorithm>
#include <string>
#include <vector>

#include "vt/emulator.h"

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
  for (const vt::Grid* grid : {&g, &s.main_grid()}) {
    for (int y = 0; y < grid->rows(); ++y) {
      if (!grid->row(y).wrapped) continue;
      if (y + 1 == grid->rows()) return "bottom row " + std::to_string(y) + " marked as running on";
      const auto& next = grid->row(y + 1).cells;
      if (std::all_of(next.begin(), next.end(), [](const vt::Cell& c) { return c.blank(); }))
        return "row " + std::to_string(y) + " runs on into an empty row";
    }
  }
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

// The redraw fed into a fresh emulator of the same size must give the same cells (a blank and
// a written space look alike), the same rows joined, the cursor, its visibility, the scroll
// region and the current attributes. Empty when it does.
inline std::string vt_redraw_mismatch(const vt::Emulator& emu) {
  vt::Emulator copy(emu.rows(), emu.cols(), 0);
  copy.feed(emu.formatted());
  const vt::Grid& a = emu.screen().active();
  const vt::Grid& b = copy.screen().active();
  const auto text = [](const vt::Grid& g, const vt::Cell& c) {
    std::string s;
    g.append_cell_text(c, s);
    return s.empty() ? std::string(" ") : s;
  };
  for (int y = 0; y < a.rows(); ++y) {
    const std::string at = " at " + std::to_string(y) + ",";
    for (int x = 0; x < a.cols(); ++x) {
      const vt::Cell& o = a.row(y).cells[static_cast<std::size_t>(x)];
      const vt::Cell& r = b.row(y).cells[static_cast<std::size_t>(x)];
      if (text(a, o) != text(b, r)) return "character" + at + std::to_string(x) + ": '" + text(b, r) + "' for '" + text(a, o) + "'";
      if (o.width != r.width) return "width" + at + std::to_string(x);
      if (o.attr() != r.attr()) return "attributes" + at + std::to_string(x);
    }
  }
  // The bottom row's flag has no row on the screen to join.
  for (int y = 0; y + 1 < a.rows(); ++y)
    if (a.row(y).wrapped != b.row(y).wrapped) return "wrapped flag of row " + std::to_string(y);
  if (emu.cursor().row != copy.cursor().row || emu.cursor().col != copy.cursor().col) return "cursor";
  if (emu.cursor_visible() != copy.cursor_visible()) return "cursor visibility";
  const vt::Screen& s = emu.screen();
  if (s.scroll_top() != copy.screen().scroll_top() || s.scroll_bottom() != copy.screen().scroll_bottom())
    return "scroll region";
  if (s.attr() != copy.screen().attr()) return "current attributes";
  return {};
}

// The main screen's lines, history first, each as its characters without blanks and spaces;
// empty lines left out. A new width must keep them as they are.
inline std::vector<std::string> vt_main_lines(const vt::Emulator& emu) {
  const vt::Grid& g = emu.screen().main_grid();
  std::vector<std::string> lines;
  std::string line;
  for (int i = -g.history(); i < g.rows(); ++i) {
    const vt::Row& r = i < 0 ? g.history_row(i + g.history()) : g.row(i);
    for (const vt::Cell& c : r.cells) {
      std::string t;
      g.append_cell_text(c, t);
      if (t != " ") line += t;
    }
    if (!r.wrapped || i == g.rows() - 1) {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

}  // namespace hand::test
