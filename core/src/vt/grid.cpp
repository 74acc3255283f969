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

void fit_row(Row& row, int cols) {
  const auto n = static_cast<std::size_t>(cols);
  if (row.cells.size() > n) {
    row.cells.resize(n);
    if (n > 0 && row.cells[n - 1].width == 2) row.cells[n - 1] = blank_cell(kColorDefault);
  } else {
    row.cells.resize(n, blank_cell(kColorDefault));
  }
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

void Grid::resize(int rows, int cols, int& cursor_y) {
  rows = std::max(rows, 1);
  cols = std::max(cols, 1);
  std::vector<Row> all;
  all.reserve(static_cast<std::size_t>(history_ + rows_));
  for (int i = 0; i < history_ + rows_; ++i) all.push_back(std::move(store_[ring_[slot(i)]]));
  int history = history_;
  int visible = rows_;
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
  cursor_y = std::clamp(cursor_y, 0, rows_ - 1);
  // Without reflow a continuation may have been cut away, and the bottom row has none.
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
