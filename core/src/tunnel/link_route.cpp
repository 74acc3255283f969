#include "tunnel/link_route.h"

namespace hand {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_or_hyphen(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

template <class Pred>
bool all_of(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_link_route(std::string_view link) noexcept {
  const auto colon = link.find(':');
  const std::string_view kind = link.substr(0, colon);
  const std::string_view id = colon == std::string_view::npos ? std::string_view{} : link.substr(colon + 1);
  if (kind.empty() || kind == "hand" || kind == "friends" || kind == "balance") return id.empty();
  if (kind == "c") return !id.empty() && id.size() <= 15 && all_of(id, is_digit);
  if (kind == "s") return id.size() == 36 && all_of(id, is_hex_or_hyphen);
  return false;
}

}  // namespace hand
