#pragma once
// Cell storage of one screen: rows in a ring with the history above the visible rows, so a
// scroll of the whole screen moves an index and never copies a row.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hand::vt {

// Colours: 0 is the default; otherwise the kind in the top byte and the value below it.
enum : std::uint32_t {
  kColorDefault = 0,
  kColorIndexed = 0x01000000,  // | palette index 0-255 (0-15 the 16 basic colours)
  kColorRgb = 0x02000000,      // | 0xRRGGBB
};

enum AttrFlag : std::uint16_t {
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kUnderline = 1 << 3,
  kBlink = 1 << 4,
  kInverse = 1 << 5,
  kHidden = 1 << 6,
  kStrike = 1 << 7,
  // Not drawing attributes: the code point is an index into the grid's pool of clusters.
  kCombined = 1 << 15,
};
constexpr std::uint16_t kDrawingFlags = 0xFF;

struct Attr {
  std::uint32_t fg = kColorDefault;
  std::uint32_t bg = kColorDefault;
  std::uint16_t flags = 0;
  bool operator==(const Attr&) const = default;
};

// One column of a row. `cp` 0 is a blank cell (never written or erased); width 2 is the left
// half of a wide character and width 0 its right half.
struct Cell {
  char32_t cp = 0;
  std::uint32_t fg = kColorDefault;
  std::uint32_t bg = kColorDefault;
  std::uint16_t flags = 0;
  std::uint8_t width = 1;

  Attr attr() const { return Attr{fg, bg, static_cast<std::uint16_t>(flags & kDrawingFlags)}; }
  bool blank() const { return cp == 0 && !(flags & kCombined); }
};

inline Cell blank_cell(std::uint32_t bg) {
  Cell c;
  c.bg = bg;
  return c;
}

struct Cursor {
  int x = 0;
  int y = 0;
  bool pending_wrap = false;  // at the right margin after writing its last column
  bool operator==(const Cursor&) const = default;
};

struct Row {
  std::vector<Cell> cells;
  bool wrapped = false;  // the text continues on the next row

  void clear(int cols, std::uint32_t bg) {
    const auto n = static_cast<std::size_t>(cols);
    if (bg == kColorDefault && cells.size() == n) {
      // Copied from a ready-made blank run: a plain memory copy, the cheapest fill there is.
      static constexpr Cell kBlank[256]{};
      for (std::size_t at = 0; at < n; at += 256) std::copy_n(kBlank, std::min<std::size_t>(256, n - at), cells.data() + at);
    } else {
      cells.assign(n, blank_cell(bg));
    }
    wrapped = false;
  }
};

// The last cell of a row, left blank by a wide character that did not fit there and went on to
// the next row. Nothing was typed there, so readings that join rows leave it out. Only its
// being blank counts (skipped, or a space erased before the character came): a space written
// there stays text.
inline bool wide_wrap_gap(const Row& row, const Row& next) {
  return row.wrapped && !row.cells.empty() && row.cells.back().blank() && !next.cells.empty() &&
         next.cells.front().width == 2;
}

class Grid {
 public:
  Grid(int rows, int cols, int history_limit);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  int history() const { return history_; }

  Row& row(int y) { return store_[ring_[slot(history_ + y)]]; }
  const Row& row(int y) const { return store_[ring_[slot(history_ + y)]]; }
  // History row i, 0 the oldest.
  const Row& history_row(int i) const { return store_[ring_[slot(i)]]; }
  // The row above row y, the newest history row for the top one; none above the oldest.
  Row* row_above(int y) { return y > 0 || history_ > 0 ? &store_[ring_[slot(history_ + y - 1)]] : nullptr; }

  // The rows top..bottom (inclusive) move up by n; blank rows enter at the bottom. When the
  // region is the whole screen and `to_history` is set, the rows leaving the top go into the
  // history.
  void scroll_up(int top, int bottom, int n, std::uint32_t bg, bool to_history);
  void scroll_down(int top, int bottom, int n, std::uint32_t bg);
  void clear_history();
  void clear_all(std::uint32_t bg);

  // New size. With `rewrap`, a new width lays every line (rows that wrap into the next are one
  // line) out again at that width, history included, and the cursor stays on its character;
  // otherwise rows are cut or padded, and a row that loses a character no longer runs on.
  // Then the cursor keeps its row: when rows go, empty rows below it go first, then rows at
  // the top (into the history); when rows come, they come back from the history first.
  void resize(int rows, int cols, Cursor& cursor, bool rewrap);

  // Text of one cell: its character and combining marks (empty for a blank or right half).
  void append_cell_text(const Cell& cell, std::string& out) const;
  // Adds a combining mark to the cell.
  void combine(Cell& cell, char32_t mark);

 private:
  std::size_t slot(int index) const { return (top_ + static_cast<std::size_t>(index)) % ring_.size(); }
  void compact_pool();

  int rows_;
  int cols_;
  int history_limit_;
  int history_ = 0;      // rows of history in use
  std::size_t top_ = 0;  // ring slot of the oldest history row
  // The ring holds indexes into the store, so moving rows inside a region moves numbers.
  std::vector<std::uint32_t> ring_;
  std::vector<Row> store_;
  // Characters with combining marks; cells refer to them by index (kCombined).
  std::vector<std::u32string> pool_;
  std::size_t pool_used_ = 0;  // clusters in use at the last compaction
};

}  // namespace hand::vt
