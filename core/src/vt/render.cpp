#include "vt/render.h"

#include <vector>

#include "util/utf8.h"

namespace hand::vt {

namespace {

// Appends one row's cells [0, end) as text; blank cells become spaces.
void append_row_text(const Grid& grid, const Row& row, int end, std::string& out) {
  for (int x = 0; x < end; ++x) {
    const Cell& c = row.cells[static_cast<std::size_t>(x)];
    if (c.width == 0) continue;
    if (c.blank()) {
      out += ' ';
    } else {
      grid.append_cell_text(c, out);
    }
  }
}

int used_width(const Row& row) {
  int end = static_cast<int>(row.cells.size());
  while (end > 0 && row.cells[static_cast<std::size_t>(end - 1)].blank()) --end;
  return end;
}

std::string trim_end(std::string_view line) {
  std::size_t pos = 0, keep = 0;
  while (pos < line.size()) {
    const char32_t cp = next_code_point(line, pos);
    if (!is_unicode_space(cp)) keep = pos;
  }
  return std::string(line.substr(0, keep));
}

void append_color(std::string& out, std::uint32_t color, bool background) {
  const std::uint32_t kind = color & 0xFF000000;
  const std::uint32_t v = color & 0x00FFFFFF;
  if (kind == kColorIndexed) {
    if (v < 8) {
      out += background ? ";4" : ";3";
      out += std::to_string(v);
    } else if (v < 16) {
      out += background ? ";10" : ";9";
      out += std::to_string(v - 8);
    } else {
      out += background ? ";48;5;" : ";38;5;";
      out += std::to_string(v);
    }
  } else if (kind == kColorRgb) {
    out += background ? ";48;2;" : ";38;2;";
    out += std::to_string(v >> 16) + ';' + std::to_string((v >> 8) & 0xFF) + ';' + std::to_string(v & 0xFF);
  }
}

}  // namespace

std::string sgr_sequence(const Attr& attr) {
  std::string out = "\x1b[0";
  static constexpr struct {
    std::uint16_t flag;
    const char* code;
  } kFlags[] = {{kBold, ";1"}, {kDim, ";2"}, {kItalic, ";3"}, {kUnderline, ";4"},
                {kBlink, ";5"}, {kInverse, ";7"}, {kHidden, ";8"}, {kStrike, ";9"}};
  for (const auto& f : kFlags)
    if (attr.flags & f.flag) out += f.code;
  append_color(out, attr.fg, false);
  append_color(out, attr.bg, true);
  out += 'm';
  return out;
}

std::string render_text(const Screen& screen) {
  const Grid& grid = screen.active();
  std::string text;
  std::string line;
  bool first = true;
  const auto end_line = [&] {
    if (!first) text += '\n';
    text += trim_end(line);
    first = false;
    line.clear();
  };
  for (int y = 0; y < grid.rows(); ++y) {
    const Row& row = grid.row(y);
    append_row_text(grid, row, used_width(row), line);
    if (!row.wrapped || y == grid.rows() - 1) end_line();
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string render_cursor_line(const Screen& screen) {
  const Grid& grid = screen.active();
  const int cy = screen.cursor().y;
  int start = cy;
  while (start > 0 && grid.row(start - 1).wrapped) --start;
  std::string line;
  for (int y = start; y <= cy; ++y) {
    const Row& row = grid.row(y);
    const bool gap = y + 1 < grid.rows() && wide_wrap_gap(row, grid.row(y + 1));
    append_row_text(grid, row, grid.cols() - (gap ? 1 : 0), line);
  }
  return trim_unicode_ws(line);
}

namespace {

std::string cursor_to(int row, int col) { return "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H'; }

// Writes one cell where the receiving cursor is: its attributes, then its character (a space
// for a blank), in the plain character set.
void draw_cell(const Grid& grid, const Cell& c, Attr& current, std::string& out) {
  const Attr a = c.attr();
  if (a != current) {
    out += sgr_sequence(a);
    current = a;
  }
  if (c.blank()) {
    out += ' ';
  } else {
    grid.append_cell_text(c, out);
  }
}

// Leaves the receiving cursor on the last column of row y waiting to wrap, as writing that
// column left it: the cell there (or the wide character ending there) is written again from
// its own place. `row` is where the receiver counts row y from (the scroll region's top in
// origin mode). The receiver must have autowrap on and insert mode off.
void draw_pending_wrap(const Grid& grid, int y, int row, Attr& current, std::string& out) {
  const Row& r = grid.row(y);
  int x = grid.cols() - 1;
  if (x > 0 && r.cells[static_cast<std::size_t>(x)].width == 0 && r.cells[static_cast<std::size_t>(x - 1)].width == 2) --x;
  out += cursor_to(row, x);
  draw_cell(grid, r.cells[static_cast<std::size_t>(x)], current, out);
}

// Places the receiving cursor at `c` of `grid`, waiting to wrap when `c` does; `top` is the
// row the receiver counts rows from.
void place_cursor(const Grid& grid, const Cursor& c, int top, Attr& current, std::string& out) {
  if (c.pending_wrap && c.x == grid.cols() - 1) {
    draw_pending_wrap(grid, c.y, c.y - top, current, out);
  } else {
    out += cursor_to(c.y - top, c.x);
  }
}

// A blank cell that a cursor move or an erasure can give: no character, no colour of its own
// but the background, no drawing flag that shows on a blank.
bool plain_blank(const Cell& c) {
  return c.blank() && c.width == 1 && c.fg == kColorDefault && (c.flags & kDrawingFlags) == 0;
}

// Moves the receiving cursor over `n` blank cells from column `x` of background `bg`: they stay
// blank (a space would be text), erased first when coloured. At the end of a row that does not
// run on (`row_end`), the move is left out.
void pass_blanks(int x, int n, std::uint32_t bg, bool row_end, Attr& current, std::string& out) {
  if (bg != kColorDefault) {
    if (current.bg != bg) {
      current = Attr{kColorDefault, bg, 0};
      out += sgr_sequence(current);
    }
    if (row_end) {
      // Written first at a row's end, for a receiver that keeps a row only up to its last
      // written cell (tmux does).
      out.append(static_cast<std::size_t>(n), ' ');
      out += "\x1b[" + std::to_string(x + 1) + 'G';
    }
    out += "\x1b[" + std::to_string(n) + 'X';
  }
  if (!row_end) out += "\x1b[" + std::to_string(n) + 'C';
}

// Draws the rows of a grid, starting with the receiving cursor at the top left corner of a
// clear screen, autowrap on; `current` is the receiver's drawing attributes, kept up to date.
void append_rows(const Grid& grid, Attr& current, std::string& out) {
  const int cols = grid.cols();
  int on_row = 0;  // the row the receiving cursor is on
  for (int y = 0; y < grid.rows(); ++y) {
    const Row& row = grid.row(y);
    const bool continues = row.wrapped && y < grid.rows() - 1;
    // The row above was written to its last column, so this one is entered by wrapping out
    // of it: by its first character, which must therefore be written even when blank.
    const bool wrapped_into = y > 0 && grid.row(y - 1).wrapped;
    int end = cols;
    if (continues) {
      // Written to the last column so that the next row wraps out of it, as it did here; a
      // plain blank last column before a wide character is left to the wrap itself.
      const Cell& last = row.cells[static_cast<std::size_t>(cols - 1)];
      if (last.blank() && last.attr() == Attr{} && grid.row(y + 1).cells[0].width == 2) end = cols - 1;
    } else {
      // A continuation always holds a character (the screen parts empty ones), so a row
      // entered by wrapping is never skipped here.
      while (end > 0) {
        const Cell& c = row.cells[static_cast<std::size_t>(end - 1)];
        if (!c.blank() || c.bg != kColorDefault) break;
        --end;
      }
    }
    if (end == 0) continue;
    if (!wrapped_into && y != on_row) {
      // Placed from the row the cursor is on: a few rows down by line feeds (never at the
      // bottom, so they do not scroll), further by a cursor move.
      const int down = y - on_row;
      if (down <= 3) {
        out += '\r';
        out.append(static_cast<std::size_t>(down), '\n');
      } else {
        out += "\x1b[" + std::to_string(y + 1) + 'H';
      }
    }
    on_row = y;
    // The cells that must be written even when blank: the first of a row entered by wrapping,
    // the last of a row that runs on.
    const auto must_write = [&](int x) { return (x == 0 && wrapped_into) || (continues && x == cols - 1); };
    for (int x = 0; x < end;) {
      const Cell& c = row.cells[static_cast<std::size_t>(x)];
      if (plain_blank(c) && !must_write(x)) {
        int n = 1;
        while (x + n < end && !must_write(x + n) && plain_blank(row.cells[static_cast<std::size_t>(x + n)]) &&
               row.cells[static_cast<std::size_t>(x + n)].bg == c.bg)
          ++n;
        pass_blanks(x, n, c.bg, x + n == end && !continues, current, out);
        x += n;
        continue;
      }
      const bool orphan = c.width == 0 && (x == 0 || row.cells[static_cast<std::size_t>(x - 1)].width != 2);
      if (c.width != 0 || orphan) draw_cell(grid, c, current, out);
      ++x;
    }
  }
}

// From the default tab stops (or any others) to these, the receiving cursor at the start of a
// row and left there.
void set_tab_stops(const std::vector<bool>& tabs, std::string& out) {
  out += "\x1b[3g";
  std::size_t at = 0;
  for (std::size_t x = 0; x < tabs.size(); ++x) {
    if (!tabs[x]) continue;
    if (x > at) out += "\x1b[" + std::to_string(x - at) + 'C';
    out += "\x1bH";
    at = x;
  }
  if (at > 0) out += '\r';
}

// From the plain character sets (G0 and G1 ASCII, G0 in use) to these.
void select_charsets(bool g0_graphics, bool g1_graphics, int charset, std::string& out) {
  if (g0_graphics) out += "\x1b(0";
  if (g1_graphics) out += "\x1b)0";
  if (charset == 1) out += '\x0e';
}

// From the plain drawing state to the saved cursor `s` of `grid`: its origin mode, position
// (absolute even in origin mode: the scroll region is the whole screen here; waiting to wrap
// when it was), character sets and attributes.
void enter_saved(const Grid& grid, const SavedCursor& s, Attr& current, std::string& out) {
  if (s.origin) out += "\x1b[?6h";
  place_cursor(grid, s.cursor, 0, current, out);
  select_charsets(s.g0_graphics, s.g1_graphics, s.charset, out);
  if (s.attr != current) {
    out += sgr_sequence(s.attr);
    current = s.attr;
  }
}

// Back from the saved cursor's state to the plain drawing state.
void leave_saved(const SavedCursor& s, Attr& current, std::string& out) {
  if (s.g0_graphics) out += "\x1b(B";
  if (s.g1_graphics) out += "\x1b)B";
  if (s.charset == 1) out += '\x0f';
  if (s.origin) out += "\x1b[?6l";
  if (current != Attr{}) {
    out += "\x1b[m";
    current = Attr{};
  }
}

void append_modes(std::string& out, char final, const std::vector<int>& modes) {
  if (modes.empty()) return;
  out += "\x1b[?";
  for (std::size_t i = 0; i < modes.size(); ++i) out += (i ? ";" : "") + std::to_string(modes[i]);
  out += final;
}

}  // namespace

std::string render_formatted(const Screen& screen) {
  const Grid& grid = screen.active();
  std::string out;
  out.reserve(static_cast<std::size_t>(grid.rows() * (grid.cols() + 8)));
  out += screen.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[m";
  out += "\x1b[H\x1b[J";
  // The receiver may still be in any state a program left it in (a watcher that missed the
  // program's end): back on its main screen, cleared too, in the plain drawing state.
  out += "\x1b[?1049;6l\x1b[m\x1b[r\x1b[?7h\x1b[4l\x1b(B\x1b)B\x0f\x1b[J";
  set_tab_stops(screen.tab_stops(), out);
  Attr current;
  append_rows(screen.main_grid(), current, out);
  if (screen.alternate_active()) {
    // Switched to as the program did, from the cursor it saved, which leaving gives back.
    const SavedCursor& s = screen.saved_cursor(false);
    enter_saved(screen.main_grid(), s, current, out);
    out += "\x1b[?1049h";
    leave_saved(s, current, out);
    out += "\x1b[H\x1b[J";
    append_rows(grid, current, out);
  }
  const Cursor& cursor = screen.cursor();
  const int top = screen.scroll_top(), bottom = screen.scroll_bottom();
  const bool full_region = top == 0 && bottom == grid.rows() - 1;
  const std::string region =
      full_region ? "" : "\x1b[" + std::to_string(top + 1) + ';' + std::to_string(bottom + 1) + 'r';
  // What ESC 8 gives back, also when nothing was saved (the receiver may hold an old one). In
  // origin mode a cursor outside the scroll region (put there by ESC 8) is out of reach of any
  // move: it is saved and restored around setting the region instead, at the cost of this.
  const bool out_of_reach = screen.origin_mode() && (cursor.y < top || cursor.y > bottom);
  if (!out_of_reach) {
    const SavedCursor& saved = screen.saved_cursor(screen.alternate_active());
    enter_saved(grid, saved, current, out);
    out += "\x1b" "7";
    leave_saved(saved, current, out);
  }
  // Input modes, which the page follows, and the writing modes.
  std::vector<int> off, on;
  (screen.application_cursor_keys() ? on : off).push_back(1);
  if (!screen.autowrap()) off.push_back(7);
  (screen.column_switch_allowed() ? on : off).push_back(40);
  (screen.bracketed_paste() ? on : off).push_back(2004);
  const MouseModes& mouse = screen.mouse();
  (mouse.tracking != 0 ? on : off).push_back(mouse.tracking != 0 ? mouse.tracking : 1000);
  for (int encoding : {1005, 1006, 1015})
    if (encoding != mouse.encoding) off.push_back(encoding);
  if (mouse.encoding != 0) on.push_back(mouse.encoding);
  append_modes(out, 'l', off);
  append_modes(out, 'h', on);
  if (out_of_reach) {
    // The region is still the whole screen: the position is absolute.
    out += "\x1b[?6h";
    place_cursor(grid, cursor, 0, current, out);
  } else {
    out += region;
    if (screen.origin_mode()) out += "\x1b[?6h";
    place_cursor(grid, cursor, screen.origin_mode() ? top : 0, current, out);
  }
  select_charsets(screen.g0_graphics(), screen.g1_graphics(), screen.charset(), out);
  out += sgr_sequence(screen.attr());
  if (out_of_reach) out += "\x1b" "7" + region + "\x1b" "8";
  if (screen.insert_mode()) out += "\x1b[4h";
  return out;
}

}  // namespace hand::vt
