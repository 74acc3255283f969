#pragma once
// What is read back from a screen: its plain text, the logical line at the cursor and a byte
// stream that redraws it on another terminal.
#include <string>

#include "vt/screen.h"

namespace hand::vt {

// The visible rows as text: a row's characters up to its last non-blank cell, a wrapped row
// continuing its line, white space trimmed from each line's end, no trailing empty lines,
// lines joined by "\n".
std::string render_text(const Screen& screen);

// The rows from the start of the logical line holding the cursor (going up while the row
// above wrapped) down to the cursor's row, each in full width but for the blank a wide
// character left at a row's end when it wrapped, joined, trimmed at both ends.
std::string render_cursor_line(const Screen& screen);

// A redraw of the visible screen that leaves the receiver in this screen's state: cursor
// visibility, "\x1b[m", "\x1b[H\x1b[J", the modes any earlier program may have left on
// reset, the tab stops, the main screen's rows with their attributes (then, while the
// alternate screen is in use, the switch to it from the cursor it saved, and its rows), the
// saved cursor, the input and writing modes (mode 40 among them), the scroll region and origin
// mode, the cursor position (waiting to wrap at the right margin when it is, by writing that
// cell again), character sets, the current attributes and insert mode. Not carried: the
// character that CSI b repeats (the receiver's is the last one written here). The parser's
// state is not the screen's: see Emulator::redraw.
std::string render_formatted(const Screen& screen);

// The SGR sequence that selects exactly these attributes (starting from a reset).
std::string sgr_sequence(const Attr& attr);

}  // namespace hand::vt
