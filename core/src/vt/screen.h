#pragma once
// Screen writing: what each character, control and sequence does to the cursor and the
// cells of the main and the alternate screen.
#include <cstdint>
#include <memory>
#include <vector>

#include "vt/grid.h"
#include "vt/parser.h"

namespace hand::vt {

constexpr int kScrollbackRows = 2000;

// What ESC 7 saves and ESC 8 restores. Autowrap is not part of it (xterm and tmux keep it).
struct SavedCursor {
  Cursor cursor;
  Attr attr;
  bool origin = false;
  int charset = 0;
  bool g0_graphics = false;
  bool g1_graphics = false;
  bool operator==(const SavedCursor&) const = default;
};

// Mouse reporting as the program asked for it: the tracking mode (0 none, or 9, 1000, 1001,
// 1002, 1003) and the coordinate encoding (0 the plain one, or 1005, 1006, 1015).
struct MouseModes {
  int tracking = 0;
  int encoding = 0;
  bool operator==(const MouseModes&) const = default;
};

class Screen final : public Handler {
 public:
  Screen(int rows, int cols, int scrollback = kScrollbackRows);

  void resize(int rows, int cols);

  int rows() const { return main_.rows(); }
  int cols() const { return main_.cols(); }
  const Grid& active() const { return alternate_ ? alt_ : main_; }
  const Grid& main_grid() const { return main_; }
  const Cursor& cursor() const { return cursor_; }
  const Attr& attr() const { return attr_; }
  bool cursor_visible() const { return cursor_visible_; }
  bool alternate_active() const { return alternate_; }
  // DECCKM: the cursor keys send their application form (ESC O A and so on).
  bool application_cursor_keys() const { return app_cursor_keys_; }
  int scroll_top() const { return scroll_top_; }
  int scroll_bottom() const { return scroll_bottom_; }
  bool origin_mode() const { return origin_; }
  bool autowrap() const { return autowrap_; }
  bool insert_mode() const { return insert_; }
  // Character sets: G0/G1 may be the line-drawing set; `charset` (0 or 1) is the one in use.
  int charset() const { return charset_; }
  bool g0_graphics() const { return g0_graphics_; }
  bool g1_graphics() const { return g1_graphics_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  const MouseModes& mouse() const { return mouse_; }
  // Mode 40: a program may switch between 80 and 132 columns (mode 3), which then only clears.
  bool column_switch_allowed() const { return allow_column_switch_; }
  // The tab stops, one flag per column.
  const std::vector<bool>& tab_stops() const { return tabs_; }
  // The cursor saved on the main or the alternate screen (mode 1049 uses the main one's).
  const SavedCursor& saved_cursor(bool alternate) const { return saved_[alternate ? 1 : 0]; }

  // Handler
  void print_ascii(const char* text, std::size_t n) override;
  void print(char32_t cp) override;
  void execute(unsigned char c) override;
  void esc_dispatch(char intermediate, char final) override;
  void csi_dispatch(const Csi& csi) override;

 private:
  Grid& grid() { return alternate_ ? alt_ : main_; }
  Row& cur_row() { return grid().row(cursor_.y); }
  int top_limit() const { return origin_ ? scroll_top_ : 0; }
  int bottom_limit() const { return origin_ ? scroll_bottom_ : rows() - 1; }
  void put(char32_t cp, int width);
  void wrap_line();
  // Parts row y from the row above when no character of it is left.
  void part_if_empty(int y);
  void clear_wide_at(Row& row, int x);
  void move_to(int x, int y);  // absolute, clamped; leaves the pending wrap
  void line_feed();
  void reverse_index();
  void carriage_return();
  void tab_forward(int n);
  void tab_backward(int n);
  void erase_cells(Row& row, int from, int to);  // [from, to)
  void erase_display(int mode);
  void erase_line(int mode);
  void insert_chars(int n);
  void delete_chars(int n);
  void insert_lines(int n);
  void delete_lines(int n);
  void set_mode(const Csi& csi, bool on);
  void select_graphic(const Params& p);
  void save_cursor(SavedCursor& s) const;
  void restore_cursor(const SavedCursor& s);
  SavedCursor& saved_here() { return saved_[alternate_ ? 1 : 0]; }
  void screen_alignment();
  void column_mode_switch();
  void set_alternate(bool on, bool clear, bool save_cursor);
  void reset();

  Grid main_;
  Grid alt_;
  bool alternate_ = false;  // the alternate screen is shown
  Cursor cursor_;
  Attr attr_;
  int scroll_top_ = 0;
  int scroll_bottom_;
  bool origin_ = false;
  bool autowrap_ = true;
  bool insert_ = false;
  bool cursor_visible_ = true;
  bool app_cursor_keys_ = false;
  bool bracketed_paste_ = false;
  bool allow_column_switch_ = false;
  MouseModes mouse_;
  int charset_ = 0;
  bool g0_graphics_ = false;
  bool g1_graphics_ = false;
  std::vector<bool> tabs_;
  // One saved cursor for each screen, as xterm keeps them: ESC 7 saves into the one of the
  // screen in use, and mode 1049 saves and restores the main screen's.
  SavedCursor saved_[2];
  char32_t last_printed_ = 0;
  int last_width_ = 1;
};

}  // namespace hand::vt
