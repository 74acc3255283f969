#include "term/keys.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hand {

namespace {

constexpr double TERM_SEND_WAIT_DEFAULT_S = 3;
constexpr double TERM_SEND_WAIT_MIN_S = 0.2;

constexpr std::array<std::pair<std::string_view, std::string_view>, 37> KEY_NAMES{{
    {"enter", "\r"},        {"return", "\r"},        {"tab", "\t"},          {"esc", "\x1b"},
    {"escape", "\x1b"},     {"backspace", "\x7f"},   {"space", " "},         {"up", "\x1b[A"},
    {"down", "\x1b[B"},     {"right", "\x1b[C"},     {"left", "\x1b[D"},     {"home", "\x1b[H"},
    {"end", "\x1b[F"},      {"pageup", "\x1b[5~"},   {"page-up", "\x1b[5~"}, {"pagedown", "\x1b[6~"},
    {"page-down", "\x1b[6~"}, {"del", "\x1b[3~"},    {"delete", "\x1b[3~"},  {"f1", "\x1bOP"},
    {"f2", "\x1bOQ"},       {"f3", "\x1bOR"},        {"f4", "\x1bOS"},       {"f10", "\x1b[21~"},
    {"ctrl-a", "\x01"},     {"ctrl-c", "\x03"},      {"ctrl-d", "\x04"},     {"ctrl-e", "\x05"},
    {"ctrl-g", "\x07"},     {"ctrl-k", "\x0b"},      {"ctrl-l", "\x0c"},     {"ctrl-o", "\x0f"},
    {"ctrl-r", "\x12"},     {"ctrl-u", "\x15"},      {"ctrl-w", "\x17"},     {"ctrl-x", "\x18"},
    {"ctrl-z", "\x1a"},
}};

// While a program has switched on application cursor keys (DECCKM) these send their SS3 form,
// as a terminal does; mc and htop read the other form as different keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> APPLICATION_CURSOR_KEYS{{
    {"up", "\x1bOA"}, {"down", "\x1bOB"}, {"right", "\x1bOC"}, {"left", "\x1bOD"}, {"home", "\x1bOH"}, {"end", "\x1bOF"},
}};

// Key names are 2 to 9 characters; anything longer is unknown without folding it.
constexpr std::size_t KEY_NAME_MAX = 9;

}  // namespace

std::optional<std::string_view> key_bytes(std::string_view name, bool application_cursor) {
  if (name.size() < 2 || name.size() > KEY_NAME_MAX) return std::nullopt;
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (application_cursor) {
    for (const auto& [key, bytes] : APPLICATION_CURSOR_KEYS) {
      if (key == folded) return bytes;
    }
  }
  for (const auto& [key, bytes] : KEY_NAMES) {
    if (key == folded) return bytes;
  }
  return std::nullopt;
}

Outcome<std::string> term_send_bytes(const Json& args, bool application_cursor) {
  std::string bytes;
  if (auto text = string_member(args, "text")) {
    bytes.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) {
      const char c = (*text)[i];
      if (c == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') {
        bytes.push_back('\r');
        ++i;
      } else {
        bytes.push_back(c == '\n' ? '\r' : c);
      }
    }
  }
  if (const Json* keys = member(args, "keys"); keys != nullptr && keys->is_array()) {
    for (const Json& k : *keys) {
      if (!k.is_string()) continue;
      const auto& name = k.get_ref<const std::string&>();
      const auto key = key_bytes(name, application_cursor);
      if (!key) return OpError{"不认识的按键:" + name, "bad_request"};
      bytes.append(*key);
    }
  }
  if (const Json* enter = member(args, "enter"); enter != nullptr && enter->is_boolean() && enter->get<bool>()) {
    bytes.push_back('\r');
  }
  if (bytes.empty()) return OpError{"没有要输入的内容", "bad_request"};
  return bytes;
}

double term_send_wait_seconds(const Json& args) {
  const Json* v = member(args, "wait");
  const double w = (v != nullptr && v->is_number()) ? v->get<double>() : TERM_SEND_WAIT_DEFAULT_S;
  // NaN cannot come from JSON; the clamp alone bounds every number.
  return std::clamp(w, TERM_SEND_WAIT_MIN_S, TERM_WAIT_MAX_S);
}

}  // namespace hand
