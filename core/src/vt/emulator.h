#pragma once
// The terminal-screen emulator: bytes from a program in, its screen out. Not thread-safe;
// its owner locks around every call.
#include <string>
#include <string_view>

#include "vt/parser.h"
#include "vt/render.h"
#include "vt/screen.h"

namespace hand::vt {

struct CursorPosition {
  int row = 0;  // from 0
  int col = 0;
};

class Emulator {
 public:
  Emulator(int rows, int cols, int scrollback = kScrollbackRows) : screen_(rows, cols, scrollback) {}

  // Any bytes, in pieces of any size: a sequence or character may be split between calls.
  void feed(std::string_view bytes) { parser_.feed(bytes, screen_); }
  // Both screens get the new size; the cursor stays inside.
  void resize(int rows, int cols) { screen_.resize(rows, cols); }

  int rows() const { return screen_.rows(); }
  int cols() const { return screen_.cols(); }
  // Of the active screen (the alternate one while a program uses it).
  CursorPosition cursor() const { return {screen_.cursor().y, screen_.cursor().x}; }
  bool cursor_visible() const { return screen_.cursor_visible(); }
  bool alternate_screen() const { return screen_.alternate_active(); }
  bool application_cursor_keys() const { return screen_.application_cursor_keys(); }

  std::string screen_text() const { return render_text(screen_); }
  std::string cursor_line_text() const { return render_cursor_line(screen_); }
  std::string formatted() const { return render_formatted(screen_); }
  // What the parser still holds of an unfinished character or sequence (Parser::pending):
  // sent after the formatted rendering, it leaves the receiver's parser in this one's state.
  std::string pending_input() const { return parser_.pending(); }
  // The formatted rendering and the pending input: a receiver of the same size that gets it
  // draws what follows as this emulator does.
  std::string redraw() const { return formatted() + pending_input(); }

  const Screen& screen() const { return screen_; }

 private:
  Parser parser_;
  Screen screen_;
};

}  // namespace hand::vt
