#pragma once
// Bytes of no declared encoding (files, command output) read as UTF-8, else GB18030, else
// lossy UTF-8. GB18030 is the strict gb18030 decoder of the WHATWG Encoding Standard: any
// malformed or incomplete sequence fails the whole decode, and a byte-order mark is data.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hand {

inline constexpr const char* ENCODING_UTF8 = "utf-8";
inline constexpr const char* ENCODING_GB18030 = "gb18030";
inline constexpr const char* ENCODING_UTF8_LOSSY = "utf-8(有乱码)";

struct DecodedText {
  std::string text;
  const char* label = ENCODING_UTF8;
  // Bytes from the start that `text` stands for; the rest (at most 3 bytes) is an incomplete
  // last character.
  std::size_t used = 0;
};

struct Gb18030Prefix {
  std::string text;
  std::size_t used = 0;
};

// For bytes that start on a character boundary.
DecodedText decode_text(std::string_view bytes);
// For the tail of an output, which may start inside a character.
std::string decode_output_tail(std::string_view bytes);
// Strict GB18030 of all bytes, or of all but an incomplete last character (1 to 3 bytes).
std::optional<Gb18030Prefix> decode_gb18030_prefix(std::string_view bytes);
// Strict GB18030 of all bytes.
std::optional<std::string> decode_gb18030(std::string_view bytes);

}  // namespace hand
