#include "vt/render.h"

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

std::string render_formatted(const Screen& screen) {
  const Grid& grid = screen.active();
  const int cols = grid.cols();
  std::string out;
  out.reserve(static_cast<std::size_t>(grid.rows() * (cols + 8)));
  out += screen.cursor_visible() ? "\x1b[?25h" : "\x1b[?25l";
  out += "\x1b[m";
  out += "\x1b[H\x1b[J";
  Attr current;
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
    for (int x = 0; x < end; ++x) {
      const Cell& c = row.cells[static_cast<std::size_t>(x)];
      const bool orphan = c.width == 0 && (x == 0 || row.cells[static_cast<std::size_t>(x - 1)].width != 2);
      if (c.width == 0 && !orphan) continue;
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
  }
  // The scroll region matters to the output that follows the redraw.
  if (screen.scroll_top() != 0 || screen.scroll_bottom() != grid.rows() - 1)
    out += "\x1b[" + std::to_string(screen.scroll_top() + 1) + ';' + std::to_string(screen.scroll_bottom() + 1) + 'r';
  out += "\x1b[" + std::to_string(screen.cursor().y + 1) + ';' + std::to_string(screen.cursor().x + 1) + 'H';
  out += sgr_sequence(screen.attr());
  return out;
}

}  // namespace hand::vt
