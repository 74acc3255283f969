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

  // Handler
  void print_ascii(const char* text, std::size_t n) override;
  void print(char32_t cp) override;
  void execute(unsigned char c) override;
  void esc_dispatch(char intermediate, char final) override;
  void csi_dispatch(const Csi& csi) override;

 private:
  struct Saved {
    Cursor cursor;
    Attr attr;
    bool origin = false;
    bool autowrap = true;
    int charset = 0;
    bool g0_graphics = false;
    bool g1_graphics = false;
  };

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
  void save_cursor(Saved& s) const;
  void restore_cursor(const Saved& s);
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
  // Character sets: G0/G1 may be the line-drawing set; `charset_` selects the one in use.
  int charset_ = 0;
  bool g0_graphics_ = false;
  bool g1_graphics_ = false;
  std::vector<bool> tabs_;
  Saved saved_;       // ESC 7 / CSI s
  Saved alt_saved_;   // mode 1049
  char32_t last_printed_ = 0;
  int last_width_ = 1;
};

}  // namespace hand::vt
