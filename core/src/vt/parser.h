#pragma once
// The escape-sequence parser: the DEC ANSI-compatible state machine (ground, escape, CSI,
// DCS, OSC and SOS/PM/APC strings) with UTF-8 decoded in ground. It knows nothing of
// screens; it hands what it recognises to a Handler. State survives between feed() calls,
// so a sequence or a character split between two chunks is understood as a whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hand::vt {

// Numeric parameters of a control sequence. A parameter given as empty is `missing`.
struct Params {
  static constexpr int kMax = 32;
  static constexpr std::int32_t kMissing = -1;
  int count = 0;
  std::int32_t value[kMax];
  // sub[i]: parameter i followed a ':' (a sub-parameter of the one before it).
  bool sub[kMax];

  // Parameter i, or `def` when it is absent, empty or 0 (the usual "0 means 1" rule when def is 1).
  std::int32_t get(int i, std::int32_t def) const {
    if (i >= count || value[i] == kMissing || value[i] == 0) return def;
    return value[i];
  }
  // Parameter i as given (0 when absent or empty).
  std::int32_t raw(int i) const { return i >= count || value[i] == kMissing ? 0 : value[i]; }
};

// A control sequence: CSI [prefix] params [intermediate] final.
struct Csi {
  const Params& params;
  char prefix;        // private marker '<' '=' '>' '?', or 0
  char intermediate;  // last intermediate byte 0x20-0x2F, or 0
  char final;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A run of printable ASCII (0x20-0x7E).
  virtual void print_ascii(const char* text, std::size_t n) = 0;
  // One decoded character at or above 0x80 (U+FFFD for an invalid byte).
  virtual void print(char32_t cp) = 0;
  // A C0 control other than ESC, CAN and SUB.
  virtual void execute(unsigned char c) = 0;
  virtual void esc_dispatch(char intermediate, char final) = 0;
  virtual void csi_dispatch(const Csi& csi) = 0;
};

class Parser {
 public:
  void feed(std::string_view bytes, Handler& handler);
  // Ends a character left incomplete at the end of the input (it becomes U+FFFD).
  void flush(Handler& handler);
  void reset();
  // The bytes that bring a fresh parser into this one's state, so that what follows is read
  // as here: empty in ground; else the bytes of the unfinished character, or the unfinished
  // sequence as read so far: an escape or control sequence written again from its introducer,
  // parameters and intermediate (never a control executed inside it), a string (OSC, DCS,
  // SOS/PM/APC) from its introducer with its bytes (C0 controls, which a string ignores, left
  // out) while they fit in kStringKeepMax; one longer as a string of its kind that terminals
  // ignore, so that the rest of it is swallowed instead of joined to its first bytes.
  std::string pending() const;

  static constexpr std::size_t kStringKeepMax = 4096;

 private:
  enum class State : std::uint8_t {
    ground, escape, escape_intermediate, csi_entry, csi_param, csi_intermediate,
    csi_ignore, dcs_entry, dcs_param, dcs_intermediate, dcs_passthrough, dcs_ignore,
    osc_string, sos_pm_apc_string,
  };

  void clear_sequence();
  void param_digit(unsigned char c);
  void param_separator(bool colon);
  void end_params();
  // Handles a byte at or above 0x80 in ground; returns false when the byte must be looked at
  // again (it ended an incomplete character and starts something new).
  bool utf8_byte(unsigned char c, Handler& handler);
  void utf8_invalid(Handler& handler);

  bool in_string() const { return state_ >= State::dcs_entry; }
  void start_string(unsigned char introducer);

  State state_ = State::ground;
  Params params_{};
  bool param_started_ = false;
  bool next_is_sub_ = false;
  char prefix_ = 0;
  char intermediate_ = 0;
  // UTF-8 decoding in ground.
  char32_t cp_ = 0;
  std::uint8_t need_ = 0;  // continuation bytes still expected
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
  unsigned char utf8_bytes_[3] = {};       // the unfinished character's bytes so far
  std::uint8_t utf8_count_ = 0;
  // The string being read (in the DCS, OSC and SOS/PM/APC states): its introducer and first
  // bytes, for pending(), and whether bytes of it did not fit.
  std::string string_;
  bool string_cut_ = false;
};

}  // namespace hand::vt
