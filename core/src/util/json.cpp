#include "util/json.h"

#include <algorithm>

namespace hand {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) { return to_json_text(Json(std::string(text))); }

bool json_within_limits(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  std::size_t values = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth || ++values > MAX_JSON_VALUES) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == ',') {
      if (++values > MAX_JSON_VALUES) return false;
    }
  }
  return true;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  // No JSON text holds a raw NUL (inside a string it must be escaped), and the parser would
  // stop at one and ignore whatever follows.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!json_within_limits(text, max_depth)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> non_negative_int(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::uint32_t low32_or_zero(const Json* value) {
  const auto v = non_negative_int(value);
  return v ? static_cast<std::uint32_t>(*v & 0xFFFFFFFFu) : 0;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::optional<std::string> string_member(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

double wait_seconds_arg(const Json& args, double max) {
  const Json* v = member(args, "wait");
  if (v == nullptr || !v->is_number()) return 0;
  const double w = v->get<double>();
  if (!(w > 0)) return 0;
  return std::min(w, max);
}

}  // namespace hand
