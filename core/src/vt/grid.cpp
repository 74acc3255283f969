#include "vt/grid.h"

#include <algorithm>
#include <utility>

#include "util/utf8.h"

namespace hand::vt {

namespace {

// Most code points kept in one cell (a base and its marks); marks beyond it are dropped.
constexpr std::size_t kMaxCluster = 16;
constexpr std::size_t kMinPoolCompact = 1024;

bool row_empty(const Row& row) {
  if (row.wrapped) return false;
  for (const Cell& c : row.cells)
    if (!c.blank() || c.bg != kColorDefault) return false;
  return true;
}

// Cuts or pads the row to `cols`. A row that loses a character no longer runs on: the rest of
// its line would read as whole.
void fit_row(Row& row, int cols) {
  const auto n = static_cast<std::size_t>(cols);
  if (row.cells.size() > n) {
    const bool cut = std::any_of(row.cells.begin() + cols, row.cells.end(), [](const Cell& c) { return !c.blank(); }) ||
                     (n > 0 && row.cells[n - 1].width == 2);
    row.cells.resize(n);
    if (n > 0 && row.cells[n - 1].width == 2) row.cells[n - 1] = blank_cell(kColorDefault);
    if (cut) row.wrapped = false;
  } else {
    row.cells.resize(n, blank_cell(kColorDefault));
  }
}

// Lays the lines of a grid out again at another width, one line (rows that run on into the
// next, and the row that ends them) at a time, straight from its rows into the new ones.
class Rewrap {
 public:
  Rewrap(const std::vector<Row>& rows, int cols) : rows_(rows), cols_(cols) { out_.reserve(rows.size()); }

  // `top` (the index of the first visible row) follows that row's first cell and `cursor` (on
  // the visible rows) the cell it was on; past the end of its line it keeps its distance from
  // the end as far as the row allows.
  std::vector<Row> run(int& top, Cursor& cursor) {
    const auto old_top = static_cast<std::size_t>(top);
    const std::size_t cursor_row = old_top + static_cast<std::size_t>(std::max(cursor.y, 0));
    Cursor moved = cursor;
    int new_top = 0;
    for (std::size_t from = 0; from < rows_.size();) {
      std::size_t to = from;
      while (to + 1 < rows_.size() && rows_[to].wrapped) ++to;
      Mark top_mark{old_top, 0}, cursor_mark{cursor_row, std::max(cursor.x + (cursor.pending_wrap ? 1 : 0), 0)};
      lay_out(from, to, top_mark, cursor_mark);
      if (old_top >= from && old_top <= to) new_top = top_mark.at.row;
      if (cursor_row >= from && cursor_row <= to) {
        const Place p = cursor_mark.at;
        moved.y = p.row;
        moved.x = std::min(p.x + cursor_mark.past, cols_ - 1);
        // Just after a line that fills its last row: the next character wraps, as when written.
        moved.pending_wrap = p.x + cursor_mark.past >= cols_ && cursor_mark.past == 0;
      }
      from = to + 1;
    }
    top = new_top;
    moved.y -= new_top;
    cursor = moved;
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Place {
    int row;  // in the new rows
    int x;
  };
  // A position in the old rows; the index of its cell along its line, and where that cell
  // went (past the line's end: the end, and how far past it the position was).
  struct Mark {
    std::size_t row;
    int x;
    std::size_t index = kNone;
    Place at{};
    int past = 0;
  };

  // The cells a row of the line gives: all but the gap a wide character left at its end when
  // it went on to the next row.
  int taken(std::size_t k, std::size_t to) const {
    const Row& r = rows_[k];
    return static_cast<int>(r.cells.size()) - (k < to && wide_wrap_gap(r, rows_[k + 1]) ? 1 : 0);
  }

  void new_row() {
    out_.emplace_back();
    out_.back().cells.assign(static_cast<std::size_t>(cols_), blank_cell(kColorDefault));
    x_ = 0;
  }

  Place here() const { return Place{static_cast<int>(out_.size()) - 1, std::min(x_, cols_)}; }

  // Rows from..to without the gaps and without the line's trailing blanks (their background
  // goes on behind its end), the blanks inside it written as spaces, so that wherever it
  // breaks now its next row starts with a character.
  void lay_out(std::size_t from, std::size_t to, Mark& a, Mark& b) {
    std::size_t count = 0, length = 0;
    for (std::size_t k = from; k <= to; ++k) {
      const int take = taken(k, to);
      for (Mark* m : {&a, &b})
        if (m->row == k) m->index = count + static_cast<std::size_t>(k < to ? std::min(m->x, take) : m->x);
      int end = take;
      const auto& cells = rows_[k].cells;
      while (end > 0 && cells[static_cast<std::size_t>(end - 1)].blank() && cells[static_cast<std::size_t>(end - 1)].width != 0)
        --end;
      if (end > 0) length = count + static_cast<std::size_t>(end);
      count += static_cast<std::size_t>(take);
    }
    const std::uint32_t tail_bg = length < count ? rows_[to].cells.back().bg : kColorDefault;
    new_row();
    std::size_t i = 0;
    for (std::size_t k = from; k <= to && i < length; ++k) {
      const Row& r = rows_[k];
      const int take = taken(k, to);
      for (int x = 0; x < take && i < length; ++x, ++i) {
        // A right half went with its character.
        const bool right_half = r.cells[static_cast<std::size_t>(x)].width == 0 && x > 0 &&
                                r.cells[static_cast<std::size_t>(x - 1)].width == 2;
        const Place at = right_half ? Place{last_.row, std::min(last_.x + 1, cols_ - 1)} : (last_ = put(r, x));
        for (Mark* m : {&a, &b})
          if (m->index == i) m->at = at;
      }
    }
    for (int x = x_; x < cols_; ++x) out_.back().cells[static_cast<std::size_t>(x)].bg = tail_bg;
    for (Mark* m : {&a, &b}) {
      if (m->index == kNone || m->index < length) continue;
      m->at = here();
      m->past = static_cast<int>(m->index - length);
    }
  }

  // Writes the cell of `r` at `x` (with its right half) where the next cell goes; its place.
  Place put(const Row& r, int x) {
    Cell c = r.cells[static_cast<std::size_t>(x)];
    const int width = c.width == 2 ? 2 : 1;
    if (width > cols_) return Place{here().row, std::min(x_, cols_ - 1)};  // no row can show it
    if (x_ + width > cols_) {
      // Full, or a wide character that does not fit in the last column: on to the next row.
      out_.back().wrapped = true;
      new_row();
    }
    if (c.blank() && width == 1) c.cp = U' ';
    Row& row = out_.back();
    const Place at = here();
    row.cells[static_cast<std::size_t>(x_)] = c;
    if (width == 2) {
      Cell right = c;
      right.cp = 0;
      right.flags &= kDrawingFlags;
      right.width = 0;
      if (x + 1 < static_cast<int>(r.cells.size()) && r.cells[static_cast<std::size_t>(x + 1)].width == 0)
        right = r.cells[static_cast<std::size_t>(x + 1)];
      row.cells[static_cast<std::size_t>(x_ + 1)] = right;
    }
    x_ += width;
    return at;
  }

  const std::vector<Row>& rows_;
  const int cols_;
  std::vector<Row> out_;
  int x_ = 0;       // where the next cell goes on the last new row
  Place last_{};    // where the last character went
};

}  // namespace

Grid::Grid(int rows, int cols, int history_limit)
    : rows_(std::max(rows, 1)), cols_(std::max(cols, 1)), history_limit_(std::max(history_limit, 0)) {
  store_.resize(static_cast<std::size_t>(rows_ + history_limit_));
  ring_.resize(store_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) ring_[i] = static_cast<std::uint32_t>(i);
  for (int y = 0; y < rows_; ++y) row(y).clear(cols_, kColorDefault);
}

void Grid::scroll_up(int top, int bottom, int n, std::uint32_t bg, bool to_history) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  if (top == 0 && bottom == rows_ - 1 && (to_history || history_limit_ == 0)) {
    for (int i = 0; i < n; ++i) {
      if (history_ < history_limit_) {
        ++history_;  // the top row becomes history; a free slot becomes the bottom row
      } else {
        top_ = (top_ + 1) % ring_.size();  // the oldest history row is reused
      }
      row(rows_ - 1).clear(cols_, bg);
    }
    return;
  }
  // Slots walked with their own wrap-around: this runs for every line feed in a region.
  const std::size_t size = ring_.size();
  std::size_t a = slot(history_ + top), b = slot(history_ + top + n);
  for (int y = top; y <= bottom - n; ++y) {
    std::swap(ring_[a], ring_[b]);
    if (++a == size) a = 0;
    if (++b == size) b = 0;
  }
  for (int y = bottom - n + 1; y <= bottom; ++y) row(y).clear(cols_, bg);
  // Rows that crossed the region's edges no longer run on into the rows they left.
  if (Row* above = row_above(top)) above->wrapped = false;
  if (bottom - n >= top) row(bottom - n).wrapped = false;
}

void Grid::scroll_down(int top, int bottom, int n, std::uint32_t bg) {
  n = std::min(n, bottom - top + 1);
  if (n <= 0) return;
  const std::size_t size = ring_.size();
  std::size_t a = slot(history_ + bottom), b = slot(history_ + bottom - n);
  for (int y = bottom; y >= top + n; --y) {
    std::swap(ring_[a], ring_[b]);
    a = a == 0 ? size - 1 : a - 1;
    b = b == 0 ? size - 1 : b - 1;
  }
  for (int y = top; y < top + n; ++y) row(y).clear(cols_, bg);
  // The row above now meets blank rows; the row pushed to the bottom lost its continuation.
  if (Row* above = row_above(top)) above->wrapped = false;
  row(bottom).wrapped = false;
}

void Grid::clear_history() {
  top_ = slot(history_);
  history_ = 0;
}

void Grid::clear_all(std::uint32_t bg) {
  for (int y = 0; y < rows_; ++y) row(y).clear(cols_, bg);
}

void Grid::resize(int rows, int cols, Cursor& cursor, bool rewrap) {
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  std::vector<Row> all;
  all.reserve(static_cast<std::size_t>(history_ + rows_));
  for (int i = 0; i < history_ + rows_; ++i) all.push_back(std::move(store_[ring_[slot(i)]]));
  int history = history_;
  if (rewrap && cols != cols_) {
    all = Rewrap(all, cols).run(history, cursor);
  } else if (cols != cols_) {
    cursor.pending_wrap = false;  // no longer at the right margin, or moved onto it
  }
  int visible = static_cast<int>(all.size()) - history;
  int& cursor_y = cursor.y;
  if (rows < visible) {
    int excess = visible - rows;
    // Empty rows below the cursor go first, then rows at the top move into the history.
    while (excess > 0 && visible - 1 > cursor_y && row_empty(all.back())) {
      all.pop_back();
      --visible;
      --excess;
    }
    history += excess;
    cursor_y -= excess;
    visible -= excess;
  } else if (rows > visible) {
    // Rows come back from the history first, then blank rows are added at the bottom.
    const int back = std::min(rows - visible, history);
    history -= back;
    cursor_y += back;
    visible += back;
    for (; visible < rows; ++visible) all.emplace_back();
  }
  const int drop = std::max(0, history - history_limit_);
  history -= drop;
  for (Row& r : all) fit_row(r, cols);
  store_.clear();
  store_.resize(static_cast<std::size_t>(rows + history_limit_));
  ring_.resize(store_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) ring_[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i < static_cast<std::size_t>(history + rows); ++i) store_[i] = std::move(all[i + drop]);
  top_ = 0;
  history_ = history;
  rows_ = rows;
  cols_ = cols;
  if (cursor_y < 0 || cursor_y > rows_ - 1) cursor.pending_wrap = false;
  cursor_y = std::clamp(cursor_y, 0, rows_ - 1);
  cursor.x = std::clamp(cursor.x, 0, cols_ - 1);
  // A continuation may have been cut away, and the bottom row has none.
  for (int y = 0; y < rows_; ++y) {
    Row& r = row(y);
    if (r.wrapped && (y == rows_ - 1 || std::all_of(row(y + 1).cells.begin(), row(y + 1).cells.end(),
                                                     [](const Cell& c) { return c.blank(); })))
      r.wrapped = false;
  }
}

void Grid::append_cell_text(const Cell& cell, std::string& out) const {
  if (cell.width == 0 || cell.blank()) return;
  if (cell.flags & kCombined) {
    for (char32_t cp : pool_[cell.cp]) append_utf8(out, cp);
  } else {
    append_utf8(out, cell.cp);
  }
}

void Grid::combine(Cell& cell, char32_t mark) {
  if (cell.flags & kCombined) {
    std::u32string& cluster = pool_[cell.cp];
    if (cluster.size() < kMaxCluster) cluster.push_back(mark);
    return;
  }
  if (pool_.size() >= std::max(kMinPoolCompact, 2 * pool_used_)) compact_pool();
  pool_.push_back(std::u32string{cell.cp, mark});
  cell.cp = static_cast<char32_t>(pool_.size() - 1);
  cell.flags |= kCombined;
}

void Grid::compact_pool() {
  // Drops the clusters no cell refers to any more.
  std::vector<std::u32string> kept;
  for (Row& r : store_) {
    for (Cell& c : r.cells) {
      if (!(c.flags & kCombined)) continue;
      kept.push_back(std::move(pool_[c.cp]));
      c.cp = static_cast<char32_t>(kept.size() - 1);
    }
  }
  pool_ = std::move(kept);
  pool_used_ = pool_.size();
}

}  // namespace hand::vt
