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

struct Place {
  int row;  // in the new rows
  int x;
};

// A position among the rows, and the index of its cell in its line.
struct Mark {
  std::size_t row;
  int x;
  std::size_t index = 0;
};

// One line (rows `from`..`to`, each but the last running on) as the cells it shows: without
// the gaps wide characters left at row ends, without its trailing blanks, and with the blanks
// inside it written as spaces, so that wherever it breaks now its next row starts with a
// character. Marks on the line's rows get their index (a column past a row that runs on is
// the next row's first cell). Returns the background of the trailing blanks.
std::uint32_t line_cells(const std::vector<Row>& rows, std::size_t from, std::size_t to, std::vector<Cell>& line,
                         Mark& a, Mark& b) {
  line.clear();
  for (std::size_t k = from; k <= to; ++k) {
    const Row& r = rows[k];
    std::size_t take = r.cells.size();
    if (k < to && wide_wrap_gap(r, rows[k + 1])) --take;
    for (Mark* m : {&a, &b}) {
      if (m->row != k) continue;
      const auto x = static_cast<std::size_t>(std::max(m->x, 0));
      m->index = line.size() + (k < to ? std::min(x, take) : x);
    }
    line.insert(line.end(), r.cells.begin(), r.cells.begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::size_t end = line.size();
  while (end > 0 && line[end - 1].blank() && line[end - 1].width != 0) --end;
  const std::uint32_t tail_bg = end < line.size() ? line.back().bg : kColorDefault;
  line.resize(end);
  for (Cell& c : line)
    if (c.blank() && c.width == 1) c.cp = U' ';
  return tail_bg;
}

// Lays the line out `cols` wide at the end of `out`; `places` gets where each cell went, and
// one more entry: where the next character would go.
void lay_out(const std::vector<Cell>& line, int cols, std::uint32_t tail_bg, std::vector<Row>& out,
             std::vector<Place>& places) {
  const auto new_row = [&] {
    out.emplace_back();
    out.back().cells.assign(static_cast<std::size_t>(cols), blank_cell(kColorDefault));
  };
  new_row();
  places.assign(line.size() + 1, Place{});
  int x = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Cell& c = line[i];
    if (c.width == 0) continue;  // a right half, placed with its character
    const int width = c.width == 2 ? 2 : 1;
    const bool has_right = width == 2 && i + 1 < line.size() && line[i + 1].width == 0;
    if (width > cols) {
      // No row is wide enough to show it.
      places[i] = Place{static_cast<int>(out.size()) - 1, std::min(x, cols - 1)};
      if (has_right) places[i + 1] = places[i];
      continue;
    }
    if (x + width > cols) {
      // Full, or a wide character that does not fit in the last column: on to the next row.
      out.back().wrapped = true;
      new_row();
      x = 0;
    }
    Row& r = out.back();
    places[i] = Place{static_cast<int>(out.size()) - 1, x};
    r.cells[static_cast<std::size_t>(x)] = c;
    if (width == 2) {
      Cell right = c;
      right.cp = 0;
      right.flags &= kDrawingFlags;
      right.width = 0;
      if (has_right) {
        right = line[i + 1];
        places[i + 1] = Place{places[i].row, x + 1};
      }
      r.cells[static_cast<std::size_t>(x + 1)] = right;
    }
    x += width;
  }
  for (int bx = x; bx < cols; ++bx) out.back().cells[static_cast<std::size_t>(bx)].bg = tail_bg;
  places[line.size()] = Place{static_cast<int>(out.size()) - 1, x};
}

// Every line of `rows` laid out again `cols` wide. `top` (the index of the first visible row)
// follows that row's first cell and `cursor` (on the visible rows) the cell it was on; past
// the end of its line it keeps its distance from the end as far as the row allows.
std::vector<Row> rewrap_rows(const std::vector<Row>& rows, int cols, int& top, Cursor& cursor) {
  std::vector<Row> out;
  out.reserve(rows.size());
  std::vector<Cell> line;
  std::vector<Place> places;
  const auto old_top = static_cast<std::size_t>(top);
  const std::size_t cursor_row = old_top + static_cast<std::size_t>(std::max(cursor.y, 0));
  Cursor moved = cursor;
  int new_top = 0;
  for (std::size_t from = 0; from < rows.size();) {
    std::size_t to = from;
    while (to + 1 < rows.size() && rows[to].wrapped) ++to;
    Mark top_mark{old_top, 0}, cursor_mark{cursor_row, cursor.x + (cursor.pending_wrap ? 1 : 0)};
    const std::uint32_t tail_bg = line_cells(rows, from, to, line, top_mark, cursor_mark);
    const std::size_t top_index = top_mark.index, cursor_index = cursor_mark.index;
    lay_out(line, cols, tail_bg, out, places);
    const auto place_of = [&](std::size_t i) { return places[std::min(i, line.size())]; };
    if (old_top >= from && old_top <= to) new_top = place_of(top_index).row;
    if (cursor_row >= from && cursor_row <= to) {
      const Place p = place_of(cursor_index);
      const int past = cursor_index > line.size() ? static_cast<int>(cursor_index - line.size()) : 0;
      moved.y = p.row;
      moved.x = std::min(p.x + past, cols - 1);
      // Just after a line that fills its last row: the next character wraps, as when written.
      moved.pending_wrap = p.x + past >= cols && past == 0;
    }
    from = to + 1;
  }
  top = new_top;
  moved.y -= new_top;
  cursor = moved;
  return out;
}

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
    all = rewrap_rows(all, cols, history, cursor);
  } else {
    cursor.pending_wrap = false;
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
