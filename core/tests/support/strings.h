#pragma once
// Small text helpers of the tests.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace hand::test {

// `piece` `n` times in a row.
inline std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ASCII letters in lower case (header field names, for one).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace hand::test
