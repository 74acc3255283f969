#include "vt/parser.h"

namespace hand::vt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_executed_c0(unsigned char c) { return c < 0x20 && c != 0x1B && c != 0x18 && c != 0x1A; }

// What follows the introducer of a string that terminals read to its end and ignore, whatever
// comes after, to stand for one not kept whole:
// - OSC "X": xterm and tmux take the digits before ';' as the OSC's number and drop an OSC with
//   anything else there; xterm.js aborts at the first byte that is neither a digit nor ';', and
//   hterm wants digits first. Not a digit or ';' (a number: 0 sets the title), nor "I", "l" or
//   "L" (xterm's old window controls).
// - DCS "0<": '<' after a parameter takes the DEC state machine (xterm.js, tmux) into DCS
//   ignore, which only the string's end leaves; xterm, which reads a DCS whole, has none whose
//   parameter ends in '<'; hterm and we ignore every DCS.
// - SOS, PM, APC "X\xff": terminals ignore these, but tmux takes an APC of printable UTF-8 as the
//   pane's title, which 0xFF (never in UTF-8) spoils; the letter first, so a reader that drops
//   that byte still finds no command (kitty's images start with 'G').
// Each ends as the string it stands for does: an OSC at BEL too, the others at ST only.
std::string_view ignored_string_start(char introducer) {
  switch (introducer) {
    case ']': return "X";
    case 'P': return "0<";
    default: return "X\xff";
  }
}

}  // namespace

void Parser::reset() {
  state_ = State::ground;
  need_ = 0;
  clear_sequence();
  string_.clear();
}

void Parser::start_string(unsigned char introducer) {
  string_.assign("\x1b");
  string_ += static_cast<char>(introducer);
  string_cut_ = false;
}

std::string Parser::pending() const {
  switch (state_) {
    case State::ground:
      return need_ > 0 ? std::string(reinterpret_cast<const char*>(utf8_bytes_), utf8_count_) : std::string();
    case State::escape:
      return "\x1b";
    case State::escape_intermediate:
      return std::string{'\x1b', intermediate_};
    case State::csi_ignore:
      // Anything that leads there: the rest up to the final byte is ignored.
      return "\x1b[0?";
    case State::csi_entry:
    case State::csi_param:
    case State::csi_intermediate: {
      std::string out = "\x1b[";
      if (prefix_ != 0) out += prefix_;
      for (int i = 0; i < params_.count; ++i) {
        if (i > 0) out += params_.sub[i] ? ':' : ';';
        if (params_.value[i] != Params::kMissing) out += std::to_string(params_.value[i]);
      }
      // After a separator: the parameter it opened (or, past the last one kept, nothing).
      if (params_.count > 0 && !param_started_) out += next_is_sub_ ? ':' : ';';
      if (state_ == State::csi_intermediate) out += intermediate_;
      return out;
    }
    default:
      break;
  }
  // A string kept whole up to here is given again as it is. One that lost bytes is given as one
  // of its kind that terminals ignore: the first bytes joined to what follows would be a string
  // the program never wrote. One that already starts so is ignored anyway and given as that.
  const std::string_view start = ignored_string_start(string_[1]);
  if (string_cut_ || std::string_view(string_).substr(2).starts_with(start)) {
    std::string out = string_.substr(0, 2);
    out += start;
    return out;
  }
  return string_;
}

void Parser::clear_sequence() {
  params_.count = 0;
  param_started_ = false;
  next_is_sub_ = false;
  prefix_ = 0;
  intermediate_ = 0;
}

void Parser::param_digit(unsigned char c) {
  if (!param_started_) {
    if (params_.count == Params::kMax) return;  // further parameters are dropped
    params_.value[params_.count] = 0;
    params_.sub[params_.count] = next_is_sub_;
    ++params_.count;
    param_started_ = true;
  }
  std::int32_t& v = params_.value[params_.count - 1];
  if (v == Params::kMissing) v = 0;
  v = v * 10 + (c - '0');
  if (v > 65535) v = 65535;
}

void Parser::param_separator(bool colon) {
  if (!param_started_ && params_.count < Params::kMax) {
    // An empty parameter before the separator.
    params_.value[params_.count] = Params::kMissing;
    params_.sub[params_.count] = next_is_sub_;
    ++params_.count;
  }
  param_started_ = false;
  next_is_sub_ = colon;
}

void Parser::end_params() {
  // A trailing separator leaves one more empty parameter ("1;" is 1 and empty).
  if (!param_started_ && params_.count > 0 && params_.count < Params::kMax) {
    params_.value[params_.count] = Params::kMissing;
    params_.sub[params_.count] = next_is_sub_;
    ++params_.count;
  }
}

void Parser::utf8_invalid(Handler& handler) {
  need_ = 0;
  handler.print(kReplacement);
}

bool Parser::utf8_byte(unsigned char c, Handler& handler) {
  if (need_ > 0) {
    if (c < lo_ || c > hi_) {
      utf8_invalid(handler);
      return false;
    }
    cp_ = (cp_ << 6) | (c & 0x3F);
    lo_ = 0x80;
    hi_ = 0xBF;
    if (--need_ == 0) {
      handler.print(cp_);
    } else {
      utf8_bytes_[utf8_count_++] = c;
    }
    return true;
  }
  lo_ = 0x80;
  hi_ = 0xBF;
  utf8_bytes_[0] = c;
  utf8_count_ = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    cp_ = c & 0x1F;
    need_ = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp_ = c & 0x0F;
    need_ = 2;
    if (c == 0xE0) lo_ = 0xA0;
    if (c == 0xED) hi_ = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp_ = c & 0x07;
    need_ = 3;
    if (c == 0xF0) lo_ = 0x90;
    if (c == 0xF4) hi_ = 0x8F;
  } else {
    handler.print(kReplacement);
  }
  return true;
}

void Parser::flush(Handler& handler) {
  if (need_ > 0) utf8_invalid(handler);
}

void Parser::feed(std::string_view bytes, Handler& handler) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (state_ == State::ground) {
      if (need_ > 0) {
        if (c >= 0x80) {
          if (utf8_byte(c, handler)) ++p;
          continue;
        }
        utf8_invalid(handler);  // a character cut short by an ASCII byte; look at it again
        continue;
      }
      if (c >= 0x20 && c < 0x7F) {
        // Fast path: the whole run of printable ASCII in one call.
        const char* q = p + 1;
        while (q < end && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x7F) ++q;
        handler.print_ascii(p, static_cast<std::size_t>(q - p));
        p = q;
        continue;
      }
      ++p;
      if (c >= 0x80) {
        utf8_byte(c, handler);
      } else if (c == 0x1B) {
        clear_sequence();
        state_ = State::escape;
      } else if (c != 0x7F && c != 0x18 && c != 0x1A) {
        handler.execute(c);
      }
      continue;
    }

    ++p;
    // Transitions from every state other than ground.
    if (c == 0x1B) {
      clear_sequence();
      state_ = State::escape;
      continue;
    }
    if (c == 0x18 || c == 0x1A) {
      state_ = State::ground;
      continue;
    }
    // A string's bytes, its UTF-8 text included, as far as pending() keeps them.
    if (in_string() && c >= 0x20 && c != 0x7F) {
      if (string_.size() < kStringKeepMax) {
        string_ += static_cast<char>(c);
      } else {
        string_cut_ = true;
      }
    }
    if (c >= 0x80) continue;  // no 8-bit controls in UTF-8; stray bytes inside a sequence are dropped

    switch (state_) {
      case State::ground:
        break;
      case State::escape:
        if (is_executed_c0(c)) {
          handler.execute(c);
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediate_ = static_cast<char>(c);
          state_ = State::escape_intermediate;
        } else if (c == '[') {
          state_ = State::csi_entry;
        } else if (c == ']') {
          state_ = State::osc_string;
          start_string(c);
        } else if (c == 'P') {
          state_ = State::dcs_entry;
          start_string(c);
        } else if (c == 'X' || c == '^' || c == '_') {
          state_ = State::sos_pm_apc_string;
          start_string(c);
        } else if (c != 0x7F) {
          state_ = State::ground;
          handler.esc_dispatch(0, static_cast<char>(c));
        }
        break;
      case State::escape_intermediate:
        if (is_executed_c0(c)) {
          handler.execute(c);
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediate_ = static_cast<char>(c);
        } else if (c != 0x7F) {
          state_ = State::ground;
          handler.esc_dispatch(intermediate_, static_cast<char>(c));
        }
        break;
      case State::csi_entry:
      case State::csi_param:
        if (is_executed_c0(c)) {
          handler.execute(c);
        } else if (c >= '0' && c <= '9') {
          param_digit(c);
          while (p < end && *p >= '0' && *p <= '9') param_digit(static_cast<unsigned char>(*p++));
          state_ = State::csi_param;
        } else if (c == ';' || c == ':') {
          param_separator(c == ':');
          state_ = State::csi_param;
        } else if (c >= 0x3C && c <= 0x3F) {
          if (state_ == State::csi_entry) {
            prefix_ = static_cast<char>(c);
            state_ = State::csi_param;
          } else {
            state_ = State::csi_ignore;
          }
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediate_ = static_cast<char>(c);
          state_ = State::csi_intermediate;
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = State::ground;
          end_params();
          handler.csi_dispatch(Csi{params_, prefix_, intermediate_, static_cast<char>(c)});
        }
        break;
      case State::csi_intermediate:
        if (is_executed_c0(c)) {
          handler.execute(c);
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediate_ = static_cast<char>(c);
        } else if (c >= 0x30 && c <= 0x3F) {
          state_ = State::csi_ignore;
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = State::ground;
          end_params();
          handler.csi_dispatch(Csi{params_, prefix_, intermediate_, static_cast<char>(c)});
        }
        break;
      case State::csi_ignore:
        if (is_executed_c0(c)) {
          handler.execute(c);
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = State::ground;
        }
        break;
      case State::dcs_entry:
      case State::dcs_param:
      case State::dcs_intermediate:
        // Device control strings are consumed whole; none of them changes the screen.
        if (c >= 0x40 && c <= 0x7E) {
          state_ = State::dcs_passthrough;
        } else if (c == ':' ) {
          state_ = State::dcs_ignore;
        } else if (c >= 0x20 && c <= 0x3F) {
          state_ = c <= 0x2F ? State::dcs_intermediate : State::dcs_param;
        }
        break;
      case State::dcs_passthrough:
      case State::dcs_ignore:
      case State::sos_pm_apc_string:
        break;  // until ST (ESC \), CAN or SUB
      case State::osc_string:
        // Titles and the like: consumed up to BEL or ST.
        if (c == 0x07) state_ = State::ground;
        break;
    }
  }
}

}  // namespace hand::vt
