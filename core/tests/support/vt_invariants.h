#pragma once
// What must hold for a screen after any input: the cursor inside, every row as wide as the
// screen, wide characters whole, the scroll region inside, a row marked as running on only
// into a row below that holds some of its continuation; and its redraw must rebuild it and
// leave a fresh emulator in the same state.
// Empty when all hold.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.h"
#include "vt/emulator.h"

namespace hand::test {

// Bytes shown with their controls and bytes above 0x7E as \xNN.
inline std::string vt_escaped(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

inline std::string vt_invariant_failure(const vt::Emulator& emu) {
  const vt::Screen& s = emu.screen();
  const vt::Grid& g = s.active();
  if (g.rows() != emu.rows() || g.cols() != emu.cols()) return "grid size";
  if (s.main_grid().rows() != emu.rows() || s.main_grid().cols() != emu.cols()) return "main grid size";
  if (emu.cursor().row < 0 || emu.cursor().row >= emu.rows()) return "cursor row";
  if (emu.cursor().col < 0 || emu.cursor().col >= emu.cols()) return "cursor column";
  if (s.scroll_top() < 0 || s.scroll_top() > s.scroll_bottom() || s.scroll_bottom() >= emu.rows())
    return "scroll region";
  if (s.cursor().pending_wrap && (!s.autowrap() || s.cursor().x != emu.cols() - 1)) return "pending wrap off the right margin";
  if (static_cast<int>(s.tab_stops().size()) != emu.cols()) return "tab stops";
  for (const vt::Grid* grid : {&g, &s.main_grid()}) {
    for (int y = 0; y < grid->rows(); ++y) {
      if (!grid->row(y).wrapped) continue;
      if (y + 1 == grid->rows()) return "bottom row " + std::to_string(y) + " marked as running on";
      const auto& next = grid->row(y + 1).cells;
      if (std::all_of(next.begin(), next.end(), [](const vt::Cell& c) { return c.blank(); }))
        return "row " + std::to_string(y) + " runs on into an empty row";
    }
  }
  for (int y = 0; y < g.rows(); ++y) {
    const auto& cells = g.row(y).cells;
    if (static_cast<int>(cells.size()) != g.cols()) return "row " + std::to_string(y) + " width";
    for (std::size_t x = 0; x < cells.size(); ++x) {
      if (cells[x].width == 2 && (x + 1 >= cells.size() || cells[x + 1].width != 0))
        return "wide character without its right half at " + std::to_string(y) + "," + std::to_string(x);
      if (cells[x].width == 0 && (x == 0 || cells[x - 1].width != 2))
        return "right half without its character at " + std::to_string(y) + "," + std::to_string(x);
    }
  }
  return {};
}

// Cells (a blank and a written space look alike) and the rows joined. Empty when the same.
inline std::string vt_grid_mismatch(const vt::Grid& a, const vt::Grid& b) {
  const auto text = [](const vt::Grid& g, const vt::Cell& c) {
    std::string s;
    g.append_cell_text(c, s);
    return s.empty() ? std::string(" ") : s;
  };
  for (int y = 0; y < a.rows(); ++y) {
    const std::string at = " at " + std::to_string(y) + ",";
    for (int x = 0; x < a.cols(); ++x) {
      const vt::Cell& o = a.row(y).cells[static_cast<std::size_t>(x)];
      const vt::Cell& r = b.row(y).cells[static_cast<std::size_t>(x)];
      if (text(a, o) != text(b, r)) return "character" + at + std::to_string(x) + ": '" + text(b, r) + "' for '" + text(a, o) + "'";
      if (o.width != r.width) return "width" + at + std::to_string(x);
      if (o.attr() != r.attr()) return "attributes" + at + std::to_string(x);
    }
  }
  // The bottom row's flag has no row on the screen to join.
  for (int y = 0; y + 1 < a.rows(); ++y)
    if (a.row(y).wrapped != b.row(y).wrapped) return "wrapped flag of row " + std::to_string(y);
  return {};
}

// What decides how the output that follows is drawn and how keys are sent, beside the cells:
// the cursor, the screen in use, the modes, character sets, scroll region, attributes and the
// saved cursors that ESC 8 and leaving the alternate screen give back. Empty when the same.
inline std::string vt_state_mismatch(const vt::Emulator& want, const vt::Emulator& got) {
  const vt::Screen& a = want.screen();
  const vt::Screen& b = got.screen();
  if (a.alternate_active() != b.alternate_active()) return "screen in use";
  if (want.cursor().row != got.cursor().row || want.cursor().col != got.cursor().col) return "cursor";
  if (a.cursor_visible() != b.cursor_visible()) return "cursor visibility";
  if (a.scroll_top() != b.scroll_top() || a.scroll_bottom() != b.scroll_bottom()) return "scroll region";
  if (a.attr() != b.attr()) return "current attributes";
  if (a.origin_mode() != b.origin_mode()) return "origin mode";
  if (a.autowrap() != b.autowrap()) return "autowrap";
  if (a.insert_mode() != b.insert_mode()) return "insert mode";
  if (a.charset() != b.charset() || a.g0_graphics() != b.g0_graphics() || a.g1_graphics() != b.g1_graphics())
    return "character sets";
  if (a.application_cursor_keys() != b.application_cursor_keys()) return "application cursor keys";
  if (a.bracketed_paste() != b.bracketed_paste()) return "bracketed paste";
  if (a.mouse() != b.mouse()) return "mouse modes";
  if (a.cursor().pending_wrap != b.cursor().pending_wrap) return "pending wrap";
  if (a.tab_stops() != b.tab_stops()) return "tab stops";
  if (a.column_switch_allowed() != b.column_switch_allowed()) return "mode 40";
  if (want.pending_input() != got.pending_input())
    return "parser state: \"" + vt_escaped(got.pending_input()) + "\" for \"" + vt_escaped(want.pending_input()) + "\"";
  // A redraw in origin mode with the cursor outside the scroll region gives up the saved
  // cursor of the screen in use to place it.
  const vt::Cursor& c = a.cursor();
  const bool out_of_reach = a.origin_mode() && (c.y < a.scroll_top() || c.y > a.scroll_bottom());
  // The saved cursors in whole: what ESC 8 gives back waits to wrap when it did.
  if (!out_of_reach && a.saved_cursor(a.alternate_active()) != b.saved_cursor(a.alternate_active()))
    return "saved cursor";
  if (a.saved_cursor(false) != b.saved_cursor(false)) return "saved cursor of the main screen";
  return {};
}

// Whether a redraw can give back all of this state: not the saved cursor of the screen in use
// when the cursor in origin mode is outside the scroll region.
inline bool vt_redraw_carries_all(const vt::Emulator& emu) {
  const vt::Screen& s = emu.screen();
  const vt::Cursor& c = s.cursor();
  return !(s.origin_mode() && (c.y < s.scroll_top() || c.y > s.scroll_bottom()));
}

// Whether the bytes, read from the parser state `pending` on, repeat a character (CSI b)
// before they write one: the one thing of what follows a snapshot that depends on the
// character written last, which a redraw does not carry.
inline bool vt_repeats_before_writing(std::string_view pending, std::string_view bytes) {
  struct Sink final : vt::Handler {
    bool printed = false, repeated = false;
    void print_ascii(const char*, std::size_t) override { printed = true; }
    void print(char32_t) override { printed = true; }
    void execute(unsigned char) override {}
    void esc_dispatch(char, char) override {}
    void csi_dispatch(const vt::Csi& csi) override {
      if (!printed && csi.final == 'b' && csi.prefix == 0 && csi.intermediate == 0) repeated = true;
    }
  } sink;
  vt::Parser parser;
  parser.feed(pending, sink);
  sink.printed = false;
  parser.feed(bytes, sink);
  return sink.repeated;
}

// The redraw fed into a fresh emulator of the same size must give the same screen in use, its
// cells and the main screen's below it, and the same state. Empty when it does.
// `got` must have the state of `want`, the cells of its screen in use and of its main screen
// below an alternate one. Empty when it does.
inline std::string vt_screens_mismatch(const vt::Emulator& want, const vt::Emulator& got) {
  if (std::string m = vt_state_mismatch(want, got); !m.empty()) return m;
  if (std::string m = vt_grid_mismatch(want.screen().active(), got.screen().active()); !m.empty()) return m;
  if (want.alternate_screen())
    if (std::string m = vt_grid_mismatch(want.screen().main_grid(), got.screen().main_grid()); !m.empty())
      return "main screen: " + m;
  return {};
}

inline std::string vt_redraw_mismatch(const vt::Emulator& emu) {
  vt::Emulator copy(emu.rows(), emu.cols(), 0);
  copy.feed(emu.redraw());
  return vt_screens_mismatch(emu, copy);
}

// A string (OSC, DCS, SOS, PM, APC) as a terminal reads it: its introducer and its bytes
// without the C0 controls and DEL inside, which it ignores; from the ESC at `start` to the
// terminator at `end`.
struct VtString {
  std::string bytes;
  std::size_t start = 0, end = 0;
};

// The strings that the pieces, read one after the other, end: BEL ends an OSC and ESC any
// string; CAN and SUB cancel one.
inline std::vector<VtString> vt_strings(std::initializer_list<std::string_view> pieces) {
  std::vector<VtString> out;
  enum { other, escape, intermediate, string } state = other;
  VtString cur;
  std::size_t at = 0;
  for (const std::string_view piece : pieces) {
    for (std::size_t i = 0; i < piece.size(); ++i, ++at) {
      if (state == other) {
        // Nothing but ESC matters there.
        const std::size_t esc = std::min(piece.find('\x1b', i), piece.size());
        at += esc - i;
        i = esc;
        if (i == piece.size()) break;
      }
      const char ch = piece[i];
      const auto c = static_cast<unsigned char>(ch);
      if (c == 0x1B || (c == 0x07 && state == string && cur.bytes[1] == ']')) {
        if (state == string) {
          cur.end = at;
          out.push_back(std::move(cur));
        }
        state = c == 0x1B ? escape : other;
      } else if (c == 0x18 || c == 0x1A) {
        state = other;
      } else if (state == string) {
        if (c >= 0x20 && c != 0x7F) cur.bytes += ch;
      } else if (state == escape && (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')) {
        cur = VtString{std::string{'\x1b', ch}, at - 1, 0};
        state = string;
      } else if (state != other && c >= 0x20 && c <= 0x2F) {
        state = intermediate;
      } else if (state != other && c >= 0x30 && c <= 0x7E) {
        state = other;
      }
    }
  }
  return out;
}

// Whether a terminal acts on the string, after what xterm, tmux, xterm.js and hterm do with
// it: an OSC that starts with its number (digits, or none before ';') or with one of xterm's
// window controls "I", "l", "L"; a DCS whose header reaches its final byte in the DEC state
// machine (':' taken as a parameter, as xterm.js does); an APC of UTF-8, which tmux takes as a
// title, or one starting with 'G' (kitty's images). SOS and PM are never acted on.
inline bool vt_string_acted_on(std::string_view s) {
  const std::string_view body = s.substr(2);
  if (s[1] == ']') return body.empty() || std::string_view("0123456789;IlL").find(body[0]) != std::string_view::npos;
  if (s[1] == '_') return body.starts_with('G') || is_valid_utf8(body);
  if (s[1] != 'P') return false;
  bool param = false, intermediate = false;
  for (const char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x40 && c <= 0x7E) return true;
    if (c >= 0x20 && c <= 0x2F) intermediate = true;
    if (c >= 0x30 && c <= 0x3F) {
      if (intermediate || (param && c >= 0x3C)) return false;  // DCS ignore
      param = true;
    }
  }
  return false;
}

// The strings that a watcher, fed the `snapshot` taken after `before` and then `after`, acts on
// must be the program's own: those that `before` + `after` end in `after`, less the one that
// the cut fell in, which the snapshot may give as one that is ignored. Empty when they are.
inline std::string vt_strings_mismatch(std::string_view before, std::string_view snapshot, std::string_view after) {
  std::vector<std::string> want, got;
  bool cut_one = false;
  for (VtString& s : vt_strings({before, after})) {
    if (s.end < before.size() || !vt_string_acted_on(s.bytes)) continue;
    if (want.empty() && s.start < before.size()) cut_one = true;
    want.push_back(std::move(s.bytes));
  }
  for (VtString& s : vt_strings({snapshot, after}))
    if (vt_string_acted_on(s.bytes)) got.push_back(std::move(s.bytes));
  if (got == want || (cut_one && std::equal(got.begin(), got.end(), want.begin() + 1, want.end()))) return {};
  const auto shown = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list)
      out += " \"" + vt_escaped(s.substr(0, 40)) + (s.size() > 40 ? "...\" (" + std::to_string(s.size()) + " bytes)" : "\"");
    return out;
  };
  return "strings acted on:" + shown(got) + " for" + shown(want);
}

// A watcher that starts after `before` and then gets `after`: a fresh emulator fed the redraw
// of one that took `before`, and then `after`, must end with the screens and the state of one
// that took both (cells, attributes, joined rows, cursor, modes, parser), and act on no string
// but the program's own. Empty when it does,
// and when the redraw cannot carry what `after` needs (vt_redraw_carries_all,
// vt_repeats_before_writing).
inline std::string vt_watch_mismatch(int rows, int cols, std::string_view before, std::string_view after) {
  vt::Emulator term(rows, cols);
  term.feed(before);
  const std::string redraw = term.redraw();
  if (std::string m = vt_strings_mismatch(before, redraw, after); !m.empty()) return m;
  if (!vt_redraw_carries_all(term) || vt_repeats_before_writing(term.pending_input(), after)) return {};
  vt::Emulator watcher(rows, cols, 0);
  watcher.feed(redraw);
  term.feed(after);
  watcher.feed(after);
  return vt_screens_mismatch(term, watcher);
}

// The main screen's lines, history first, each as its characters without blanks and spaces;
// empty lines left out. A new width must keep them as they are.
inline std::vector<std::string> vt_main_lines(const vt::Emulator& emu) {
  const vt::Grid& g = emu.screen().main_grid();
  std::vector<std::string> lines;
  std::string line;
  for (int i = -g.history(); i < g.rows(); ++i) {
    const vt::Row& r = i < 0 ? g.history_row(i + g.history()) : g.row(i);
    for (const vt::Cell& c : r.cells) {
      std::string t;
      g.append_cell_text(c, t);
      if (t != " ") line += t;
    }
    if (!r.wrapped || i == g.rows() - 1) {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    }
  }
  return lines;
}

}  // namespace hand::test
