#include "vt/screen.h"

#include <algorithm>
#include <utf8proc.h>

namespace hand::vt {

namespace {

// The DEC special graphics set for 0x5F-0x7E (line drawing).
constexpr char32_t kLineDrawing[32] = {
    0x00A0, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

std::uint32_t clamp_byte(std::int32_t v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); }

bool screen_row_has_char(const Row& row) {
  return std::any_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return !c.blank(); });
}

}  // namespace

Screen::Screen(int rows, int cols, int scrollback)
    : main_(rows, cols, scrollback), alt_(rows, cols, 0), scroll_bottom_(main_.rows() - 1) {
  tabs_.assign(static_cast<std::size_t>(main_.cols()), false);
  for (std::size_t x = 0; x < tabs_.size(); x += 8) tabs_[x] = true;
}

void Screen::resize(int rows, int cols) {
  const int old_cols = this->cols();
  // The main screen's lines are laid out again at the new width, so that no printed or typed
  // line loses characters; the program on the alternate screen draws it again for the new
  // size, and a row cut there no longer runs on.
  if (alternate_active()) {
    alt_.resize(rows, cols, cursor_, false);
    main_.resize(rows, cols, saved_[0].cursor, true);
  } else {
    main_.resize(rows, cols, cursor_, true);
    Cursor none;
    alt_.resize(rows, cols, none, false);
  }
  cursor_.pending_wrap = cursor_.pending_wrap && autowrap_;
  for (SavedCursor* s : {&saved_[0], &saved_[1]}) {
    if (s == &saved_[0] && alternate_active()) continue;  // moved with the main screen's lines
    s->cursor.x = std::clamp(s->cursor.x, 0, main_.cols() - 1);
    s->cursor.y = std::clamp(s->cursor.y, 0, main_.rows() - 1);
    s->cursor.pending_wrap = false;
  }
  scroll_top_ = 0;
  scroll_bottom_ = main_.rows() - 1;
  tabs_.resize(static_cast<std::size_t>(main_.cols()), false);
  for (int x = old_cols; x < main_.cols(); ++x)
    if (x % 8 == 0) tabs_[static_cast<std::size_t>(x)] = true;
}

// ---- characters

void Screen::clear_wide_at(Row& row, int x) {
  if (x < 0 || x >= cols()) return;
  Cell& c = row.cells[static_cast<std::size_t>(x)];
  if (c.width == 0 && x > 0) {
    Cell& left = row.cells[static_cast<std::size_t>(x - 1)];
    left = blank_cell(left.bg);
    c = blank_cell(c.bg);
  } else if (c.width == 2 && x + 1 < cols()) {
    Cell& right = row.cells[static_cast<std::size_t>(x + 1)];
    right = blank_cell(right.bg);
  }
}

void Screen::wrap_line() {
  // The flag goes on once the continuation row is known: at the bottom of the screen below
  // the scroll region the line feed stays on the row, and nothing continues it.
  const int y = cursor_.y;
  cursor_.x = 0;
  line_feed();
  if (cursor_.y != y) {
    grid().row(y).wrapped = true;
  } else if (y == scroll_bottom_ && y > scroll_top_) {
    grid().row(y - 1).wrapped = true;  // scrolled up by one with its region
  }
}

void Screen::part_if_empty(int y) {
  Row* above = grid().row_above(y);
  if (above != nullptr && above->wrapped && !screen_row_has_char(grid().row(y))) above->wrapped = false;
}

void Screen::put(char32_t cp, int width) {
  const int n = cols();
  if (width > n) return;
  if (cursor_.pending_wrap && autowrap_) wrap_line();
  cursor_.pending_wrap = false;
  if (cursor_.x + width > n) {
    // A wide character that does not fit in the last column.
    if (autowrap_) {
      wrap_line();
    } else {
      cursor_.x = n - width;
    }
  }
  Row& row = cur_row();
  const int x = cursor_.x;
  if (insert_) insert_chars(width);
  clear_wide_at(row, x);
  if (width == 2) clear_wide_at(row, x + 1);
  Cell cell;
  cell.cp = cp;
  cell.fg = attr_.fg;
  cell.bg = attr_.bg;
  cell.flags = attr_.flags;
  cell.width = static_cast<std::uint8_t>(width);
  row.cells[static_cast<std::size_t>(x)] = cell;
  if (width == 2) {
    cell.cp = 0;
    cell.width = 0;
    row.cells[static_cast<std::size_t>(x + 1)] = cell;
  }
  cursor_.x = x + width;
  if (cursor_.x >= n) {
    cursor_.x = n - 1;
    cursor_.pending_wrap = autowrap_;
  }
  last_printed_ = cp;
  last_width_ = width;
}

void Screen::print_ascii(const char* text, std::size_t n) {
  const bool graphics = charset_ == 0 ? g0_graphics_ : g1_graphics_;
  if (graphics || insert_ || !autowrap_) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      put(graphics && c >= 0x5F ? kLineDrawing[c - 0x5F] : c, 1);
    }
    return;
  }
  const int cols_n = cols();
  while (n > 0) {
    if (cursor_.pending_wrap) wrap_line();
    Row& row = cur_row();
    const int x = cursor_.x;
    const int k = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(cols_n - x)));
    clear_wide_at(row, x);
    clear_wide_at(row, x + k - 1);
    Cell* cell = row.cells.data() + x;
    for (int i = 0; i < k; ++i) {
      cell[i].cp = static_cast<unsigned char>(text[i]);
      cell[i].fg = attr_.fg;
      cell[i].bg = attr_.bg;
      cell[i].flags = attr_.flags;
      cell[i].width = 1;
    }
    text += k;
    n -= static_cast<std::size_t>(k);
    if (x + k >= cols_n) {
      cursor_.x = cols_n - 1;
      cursor_.pending_wrap = true;
    } else {
      cursor_.x = x + k;
    }
    last_printed_ = static_cast<unsigned char>(text[-1]);
    last_width_ = 1;
  }
}

void Screen::print(char32_t cp) {
  if (cp >= 0x80 && cp < 0xA0) return;  // C1 controls written as UTF-8 are not shown
  const int width = cp == 0xFFFD ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (width <= 0) {
    // A combining mark joins the character before the cursor.
    int x = cursor_.pending_wrap ? cursor_.x : cursor_.x - 1;
    if (x < 0) return;
    Row& row = cur_row();
    if (row.cells[static_cast<std::size_t>(x)].width == 0 && x > 0) --x;
    Cell& target = row.cells[static_cast<std::size_t>(x)];
    if (target.blank()) return;
    grid().combine(target, cp);
    return;
  }
  put(cp, std::min(width, 2));
}

// ---- controls

void Screen::execute(unsigned char c) {
  switch (c) {
    case 0x08:  // BS
      cursor_.pending_wrap = false;
      if (cursor_.x > 0) --cursor_.x;
      break;
    case 0x09:
      tab_forward(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      line_feed();
      break;
    case 0x0D:
      carriage_return();
      break;
    case 0x0E:
      charset_ = 1;
      break;
    case 0x0F:
      charset_ = 0;
      break;
    default:
      break;  // BEL and the rest change nothing on the screen
  }
}

void Screen::line_feed() {
  cursor_.pending_wrap = false;
  if (cursor_.y == scroll_bottom_) {
    grid().scroll_up(scroll_top_, scroll_bottom_, 1, attr_.bg, true);
  } else if (cursor_.y < rows() - 1) {
    ++cursor_.y;
  }
}

void Screen::reverse_index() {
  cursor_.pending_wrap = false;
  if (cursor_.y == scroll_top_) {
    grid().scroll_down(scroll_top_, scroll_bottom_, 1, attr_.bg);
  } else if (cursor_.y > 0) {
    --cursor_.y;
  }
}

void Screen::carriage_return() {
  cursor_.x = 0;
  cursor_.pending_wrap = false;
}

void Screen::tab_forward(int n) {
  if (cursor_.x >= cols() - 1) return;
  cursor_.pending_wrap = false;
  while (n-- > 0 && cursor_.x < cols() - 1) {
    ++cursor_.x;
    while (cursor_.x < cols() - 1 && !tabs_[static_cast<std::size_t>(cursor_.x)]) ++cursor_.x;
  }
}

void Screen::tab_backward(int n) {
  cursor_.pending_wrap = false;
  while (n-- > 0 && cursor_.x > 0) {
    --cursor_.x;
    while (cursor_.x > 0 && !tabs_[static_cast<std::size_t>(cursor_.x)]) --cursor_.x;
  }
}

void Screen::move_to(int x, int y) {
  cursor_.x = std::clamp(x, 0, cols() - 1);
  cursor_.y = std::clamp(y, 0, rows() - 1);
  cursor_.pending_wrap = false;
}

// ---- erasing, inserting, deleting

void Screen::erase_cells(Row& row, int from, int to) {
  from = std::clamp(from, 0, cols());
  to = std::clamp(to, 0, cols());
  if (from >= to) return;
  clear_wide_at(row, from);
  clear_wide_at(row, to - 1);
  std::fill(row.cells.begin() + from, row.cells.begin() + to, blank_cell(attr_.bg));
}

void Screen::erase_line(int mode) {
  Row& row = cur_row();
  cursor_.pending_wrap = false;
  if (mode == 0) {
    erase_cells(row, cursor_.x, cols());
    row.wrapped = false;
  } else if (mode == 1) {
    erase_cells(row, 0, cursor_.x + 1);
  } else if (mode == 2) {
    erase_cells(row, 0, cols());
    row.wrapped = false;
  }
  // Nothing of the continuation left: the row above no longer runs on into this one.
  part_if_empty(cursor_.y);
}

void Screen::erase_display(int mode) {
  if (mode == 0) {
    erase_line(0);
    for (int y = cursor_.y + 1; y < rows(); ++y) grid().row(y).clear(cols(), attr_.bg);
  } else if (mode == 1) {
    for (int y = 0; y < cursor_.y; ++y) grid().row(y).clear(cols(), attr_.bg);
    if (cursor_.y > 0) part_if_empty(0);
    erase_line(1);
  } else if (mode == 2) {
    for (int y = 0; y < rows(); ++y) grid().row(y).clear(cols(), attr_.bg);
    part_if_empty(0);
  } else if (mode == 3) {
    grid().clear_history();
  }
}

void Screen::insert_chars(int n) {
  Row& row = cur_row();
  const int x = cursor_.x;
  n = std::clamp(n, 0, cols() - x);
  if (n == 0) return;
  if (row.cells[static_cast<std::size_t>(x)].width == 0) clear_wide_at(row, x);  // splits a wide character
  auto& cells = row.cells;
  std::move_backward(cells.begin() + x, cells.end() - n, cells.end());
  std::fill(cells.begin() + x, cells.begin() + x + n, blank_cell(attr_.bg));
  Cell& last = cells.back();
  if (last.width == 2) last = blank_cell(last.bg);
}

void Screen::delete_chars(int n) {
  Row& row = cur_row();
  const int x = cursor_.x;
  n = std::clamp(n, 0, cols() - x);
  if (n == 0) return;
  clear_wide_at(row, x);
  clear_wide_at(row, x + n - 1);
  auto& cells = row.cells;
  std::move(cells.begin() + x + n, cells.end(), cells.begin() + x);
  std::fill(cells.end() - n, cells.end(), blank_cell(attr_.bg));
}

void Screen::insert_lines(int n) {
  if (cursor_.y < scroll_top_ || cursor_.y > scroll_bottom_) return;
  grid().scroll_down(cursor_.y, scroll_bottom_, n, attr_.bg);
  carriage_return();
}

void Screen::delete_lines(int n) {
  if (cursor_.y < scroll_top_ || cursor_.y > scroll_bottom_) return;
  grid().scroll_up(cursor_.y, scroll_bottom_, n, attr_.bg, false);
  carriage_return();
}

// ---- state

void Screen::save_cursor(SavedCursor& s) const {
  s.cursor = cursor_;
  s.attr = attr_;
  s.origin = origin_;
  s.charset = charset_;
  s.g0_graphics = g0_graphics_;
  s.g1_graphics = g1_graphics_;
}

void Screen::restore_cursor(const SavedCursor& s) {
  attr_ = s.attr;
  origin_ = s.origin;
  charset_ = s.charset;
  g0_graphics_ = s.g0_graphics;
  g1_graphics_ = s.g1_graphics;
  move_to(s.cursor.x, s.cursor.y);
  cursor_.pending_wrap = s.cursor.pending_wrap && autowrap_;
}

void Screen::set_alternate(bool on, bool clear, bool save) {
  if (on) {
    if (alternate_) return;
    if (save) save_cursor(saved_[0]);
    alternate_ = true;
    if (clear) alt_.clear_all(kColorDefault);
  } else {
    alternate_ = false;
    // Also when the main screen is already in use: a program that leaves twice (dialog does)
    // still gets back the cursor it saved.
    if (save) restore_cursor(saved_[0]);
  }
}

void Screen::screen_alignment() {
  // DECALN, as xterm does it: margins and origin mode reset, the cursor home, every cell an
  // "E" in the default attributes; the current colours stay, the other attributes go.
  scroll_top_ = 0;
  scroll_bottom_ = rows() - 1;
  origin_ = false;
  attr_.flags = 0;
  Cell e;
  e.cp = 'E';
  for (int y = 0; y < rows(); ++y) {
    Row& row = grid().row(y);
    std::fill(row.cells.begin(), row.cells.end(), e);
    row.wrapped = false;
  }
  if (Row* above = grid().row_above(0)) above->wrapped = false;
  move_to(0, 0);
}

void Screen::column_mode_switch() {
  // DECCOLM where the size is not the program's to change: what the switch does besides the
  // new width, as DEC defines it and xterm does while mode 40 allows it. The screen in use is
  // erased (in the current background, the history kept), the scroll margins reset and the
  // cursor goes home; origin mode stays.
  for (int y = 0; y < rows(); ++y) grid().row(y).clear(cols(), attr_.bg);
  part_if_empty(0);
  scroll_top_ = 0;
  scroll_bottom_ = rows() - 1;
  move_to(0, 0);
}

void Screen::reset() {
  set_alternate(false, false, false);
  main_.clear_all(kColorDefault);
  main_.clear_history();
  alt_.clear_all(kColorDefault);
  cursor_ = Cursor{};
  attr_ = Attr{};
  scroll_top_ = 0;
  scroll_bottom_ = rows() - 1;
  origin_ = false;
  autowrap_ = true;
  insert_ = false;
  cursor_visible_ = true;
  app_cursor_keys_ = false;
  charset_ = 0;
  g0_graphics_ = g1_graphics_ = false;
  std::fill(tabs_.begin(), tabs_.end(), false);
  for (std::size_t x = 0; x < tabs_.size(); x += 8) tabs_[x] = true;
  bracketed_paste_ = false;
  allow_column_switch_ = false;
  mouse_ = MouseModes{};
  saved_[0] = saved_[1] = SavedCursor{};
  last_printed_ = 0;
}

void Screen::set_mode(const Csi& csi, bool on) {
  for (int i = 0; i < csi.params.count; ++i) {
    const int mode = csi.params.raw(i);
    if (csi.prefix == 0) {
      if (mode == 4) insert_ = on;
      continue;
    }
    switch (mode) {
      case 1:
        app_cursor_keys_ = on;
        break;
      case 3:
        // Either form, 132 or 80 columns, at the terminal's own width.
        if (allow_column_switch_) column_mode_switch();
        break;
      case 40:
        allow_column_switch_ = on;
        break;
      case 6:
        origin_ = on;
        move_to(0, top_limit());
        break;
      case 7:
        autowrap_ = on;
        if (!on) cursor_.pending_wrap = false;
        break;
      case 25:
        cursor_visible_ = on;
        break;
      case 47:
      case 1047:
        set_alternate(on, true, false);
        break;
      case 1048:
        if (on) {
          save_cursor(saved_here());
        } else {
          restore_cursor(saved_here());
        }
        break;
      case 1049:
        set_alternate(on, true, true);
        break;
      case 2004:
        bracketed_paste_ = on;
        break;
      // As in xterm: one tracking mode at a time, which any of them turns off; one encoding,
      // turned off only by its own number.
      case 9:
      case 1000:
      case 1001:
      case 1002:
      case 1003:
        mouse_.tracking = on ? mode : 0;
        break;
      case 1005:
      case 1006:
      case 1015:
        if (on) {
          mouse_.encoding = mode;
        } else if (mouse_.encoding == mode) {
          mouse_.encoding = 0;
        }
        break;
      default:
        break;
    }
  }
}

void Screen::select_graphic(const Params& p) {
  if (p.count == 0) {
    attr_ = Attr{};
    return;
  }
  for (int i = 0; i < p.count; ++i) {
    const int v = p.raw(i);
    // Sub-parameters that follow this one (the ':' form).
    int subs = 0;
    while (i + 1 + subs < p.count && p.sub[i + 1 + subs]) ++subs;
    if (v == 38 || v == 48 || v == 58) {
      std::uint32_t color = kColorDefault;
      bool valid = false;
      int used;
      if (subs > 0) {
        const int kind = p.raw(i + 1);
        if (kind == 5 && subs >= 2) {
          color = kColorIndexed | clamp_byte(p.raw(i + 2));
          valid = true;
        } else if (kind == 2 && subs >= 4) {
          const int at = subs >= 5 ? i + 3 : i + 2;  // an optional colour space comes first
          color = kColorRgb | clamp_byte(p.raw(at)) << 16 | clamp_byte(p.raw(at + 1)) << 8 | clamp_byte(p.raw(at + 2));
          valid = true;
        }
        used = subs;
      } else {
        const int kind = p.raw(i + 1);
        if (kind == 5 && i + 2 < p.count) {
          color = kColorIndexed | clamp_byte(p.raw(i + 2));
          valid = true;
          used = 2;
        } else if (kind == 2 && i + 4 < p.count) {
          color = kColorRgb | clamp_byte(p.raw(i + 2)) << 16 | clamp_byte(p.raw(i + 3)) << 8 | clamp_byte(p.raw(i + 4));
          valid = true;
          used = 4;
        } else {
          return;  // malformed: the rest of the sequence cannot be read reliably
        }
      }
      if (valid && v == 38) attr_.fg = color;
      if (valid && v == 48) attr_.bg = color;
      i += used;
      continue;
    }
    switch (v) {
      case 0: attr_ = Attr{}; break;
      case 1: attr_.flags |= kBold; break;
      case 2: attr_.flags |= kDim; break;
      case 3: attr_.flags |= kItalic; break;
      case 4:
        if (subs > 0 && p.raw(i + 1) == 0) {
          attr_.flags &= ~kUnderline;
        } else {
          attr_.flags |= kUnderline;
        }
        break;
      case 5: case 6: attr_.flags |= kBlink; break;
      case 7: attr_.flags |= kInverse; break;
      case 8: attr_.flags |= kHidden; break;
      case 9: attr_.flags |= kStrike; break;
      case 21: attr_.flags |= kUnderline; break;
      case 22: attr_.flags &= ~(kBold | kDim); break;
      case 23: attr_.flags &= ~kItalic; break;
      case 24: attr_.flags &= ~kUnderline; break;
      case 25: attr_.flags &= ~kBlink; break;
      case 27: attr_.flags &= ~kInverse; break;
      case 28: attr_.flags &= ~kHidden; break;
      case 29: attr_.flags &= ~kStrike; break;
      case 39: attr_.fg = kColorDefault; break;
      case 49: attr_.bg = kColorDefault; break;
      default:
        if (v >= 30 && v <= 37) attr_.fg = kColorIndexed | (v - 30);
        else if (v >= 40 && v <= 47) attr_.bg = kColorIndexed | (v - 40);
        else if (v >= 90 && v <= 97) attr_.fg = kColorIndexed | (v - 90 + 8);
        else if (v >= 100 && v <= 107) attr_.bg = kColorIndexed | (v - 100 + 8);
        break;
    }
    i += subs;
  }
}

// ---- sequences

void Screen::esc_dispatch(char intermediate, char final) {
  if (intermediate == '(' || intermediate == ')') {
    (intermediate == '(' ? g0_graphics_ : g1_graphics_) = final == '0';
    return;
  }
  if (intermediate == '#' && final == '8') {
    screen_alignment();
    return;
  }
  if (intermediate != 0) return;
  switch (final) {
    case '7': save_cursor(saved_here()); break;
    case '8': restore_cursor(saved_here()); break;
    case 'D': line_feed(); break;
    case 'E': carriage_return(); line_feed(); break;
    case 'M': reverse_index(); break;
    case 'H': tabs_[static_cast<std::size_t>(cursor_.x)] = true; break;
    case 'c': reset(); break;
    default: break;  // keypad modes (= >), ST and the rest
  }
}

void Screen::csi_dispatch(const Csi& csi) {
  const Params& p = csi.params;
  if (csi.intermediate != 0) return;  // cursor style, soft reset and the like
  if (csi.prefix != 0) {
    if (csi.prefix != '?') return;
    switch (csi.final) {
      case 'h': set_mode(csi, true); break;
      case 'l': set_mode(csi, false); break;
      case 'J': erase_display(p.raw(0)); break;
      case 'K': erase_line(p.raw(0)); break;
      default: break;
    }
    return;
  }
  const int n = p.get(0, 1);
  switch (csi.final) {
    case '@':
      cursor_.pending_wrap = false;
      insert_chars(n);
      part_if_empty(cursor_.y);
      break;
    case 'A': move_to(cursor_.x, std::max(cursor_.y - n, cursor_.y >= scroll_top_ ? scroll_top_ : 0)); break;
    case 'B':
    case 'e': move_to(cursor_.x, std::min(cursor_.y + n, cursor_.y <= scroll_bottom_ ? scroll_bottom_ : rows() - 1)); break;
    case 'C':
    case 'a': move_to(cursor_.x + n, cursor_.y); break;
    case 'D': move_to(cursor_.x - n, cursor_.y); break;
    case 'E': move_to(0, std::min(cursor_.y + n, cursor_.y <= scroll_bottom_ ? scroll_bottom_ : rows() - 1)); break;
    case 'F': move_to(0, std::max(cursor_.y - n, cursor_.y >= scroll_top_ ? scroll_top_ : 0)); break;
    case 'G':
    case '`': move_to(n - 1, cursor_.y); break;
    case 'H':
    case 'f': {
      const int y = std::clamp(top_limit() + p.get(0, 1) - 1, top_limit(), bottom_limit());
      move_to(p.get(1, 1) - 1, y);
      break;
    }
    case 'I': tab_forward(n); break;
    case 'J': erase_display(p.raw(0)); break;
    case 'K': erase_line(p.raw(0)); break;
    case 'L': insert_lines(n); break;
    case 'M': delete_lines(n); break;
    case 'P':
      cursor_.pending_wrap = false;
      delete_chars(n);
      part_if_empty(cursor_.y);
      break;
    case 'S': grid().scroll_up(scroll_top_, scroll_bottom_, n, attr_.bg, true); break;
    case 'T': grid().scroll_down(scroll_top_, scroll_bottom_, n, attr_.bg); break;
    case 'X': {
      cursor_.pending_wrap = false;
      erase_cells(cur_row(), cursor_.x, cursor_.x + n);
      part_if_empty(cursor_.y);
      break;
    }
    case 'Z': tab_backward(n); break;
    case 'b':
      if (last_printed_ != 0) {
        const int times = std::min(n, rows() * cols());
        for (int i = 0; i < times; ++i) put(last_printed_, last_width_);
      }
      break;
    case 'd': move_to(cursor_.x, std::clamp(top_limit() + n - 1, top_limit(), bottom_limit())); break;
    case 'g':
      if (p.raw(0) == 0) tabs_[static_cast<std::size_t>(cursor_.x)] = false;
      else if (p.raw(0) == 3) std::fill(tabs_.begin(), tabs_.end(), false);
      break;
    case 'h': set_mode(csi, true); break;
    case 'l': set_mode(csi, false); break;
    case 'm': select_graphic(p); break;
    case 'r': {
      const int top = p.get(0, 1) - 1;
      const int bottom = std::min(p.get(1, rows()), rows()) - 1;
      if (top < bottom) {
        scroll_top_ = top;
        scroll_bottom_ = bottom;
        move_to(0, top_limit());
      }
      break;
    }
    case 's': save_cursor(saved_here()); break;
    case 'u': restore_cursor(saved_here()); break;
    default: break;  // device queries (c, n) are answered by the terminal's reader
  }
}

}  // namespace hand::vt
