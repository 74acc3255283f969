#pragma once
// What must hold for a screen after any input: the cursor inside, every row as wide as the
// screen, wide characters whole, the scroll region inside, a row marked as running on only
// into a row below that holds some of its continuation; and its redraw must rebuild it and
// leave a fresh emulator in the same state.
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

// Cells (a blank and a written space look alike) and the rows joined. Empty when the same.
inline std::string vt_grid_mismatch(const vt::Grid& a, const vt::Grid& b) {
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
  return {};
}

// What decides how the output that follows is drawn and how keys are sent, beside the cells:
// the cursor, the screen in use, the modes, character sets, scroll region, attributes and the
// saved cursors that ESC 8 and leaving the alternate screen give back. Empty when the same.
inline std::string vt_state_mismatch(const vt::Emulator& want, const vt::Emulator& got) {
  const vt::Screen& a = want.screen();
  const vt::Screen& b = got.screen();
  if (a.alternate_active() != b.alternate_active()) return "screen in use";
  if (want.cursor().row != got.cursor().row || want.cursor().col != got.cursor().col) return "cursor";
  if (a.cursor_visible() != b.cursor_visible()) return "cursor visibility";
  if (a.scroll_top() != b.scroll_top() || a.scroll_bottom() != b.scroll_bottom()) return "scroll region";
  if (a.attr() != b.attr()) return "current attributes";
  if (a.origin_mode() != b.origin_mode()) return "origin mode";
  if (a.autowrap() != b.autowrap()) return "autowrap";
  if (a.insert_mode() != b.insert_mode()) return "insert mode";
  if (a.charset() != b.charset() || a.g0_graphics() != b.g0_graphics() || a.g1_graphics() != b.g1_graphics())
    return "character sets";
  if (a.application_cursor_keys() != b.application_cursor_keys()) return "application cursor keys";
  if (a.bracketed_paste() != b.bracketed_paste()) return "bracketed paste";
  if (a.mouse() != b.mouse()) return "mouse modes";
  const auto same_saved = [](vt::SavedCursor x, vt::SavedCursor y) {
    x.cursor.pending_wrap = y.cursor.pending_wrap = false;
    return x == y;
  };
  // A redraw in origin mode with the cursor outside the scroll region gives up the saved
  // cursor of the screen in use to place it.
  const vt::Cursor& c = a.cursor();
  const bool out_of_reach = a.origin_mode() && (c.y < a.scroll_top() || c.y > a.scroll_bottom());
  if (!out_of_reach && !same_saved(a.saved_cursor(a.alternate_active()), b.saved_cursor(a.alternate_active())))
    return "saved cursor";
  if (!same_saved(a.saved_cursor(false), b.saved_cursor(false))) return "saved cursor of the main screen";
  return {};
}

// The redraw fed into a fresh emulator of the same size must give the same screen in use, its
// cells and the main screen's below it, and the same state. Empty when it does.
inline std::string vt_redraw_mismatch(const vt::Emulator& emu) {
  vt::Emulator copy(emu.rows(), emu.cols(), 0);
  copy.feed(emu.formatted());
  if (std::string m = vt_state_mismatch(emu, copy); !m.empty()) return m;
  if (std::string m = vt_grid_mismatch(emu.screen().active(), copy.screen().active()); !m.empty()) return m;
  if (emu.alternate_screen())
    if (std::string m = vt_grid_mismatch(emu.screen().main_grid(), copy.screen().main_grid()); !m.empty())
      return "main screen: " + m;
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
