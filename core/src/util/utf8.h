#pragma once
// UTF-8 text helpers shared by the whole agent. Every text is a UTF-8 std::string;
// these never cut a character in the middle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hand {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`; U+FFFD and one byte
// for a byte that starts no valid sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end.
std::string trim_unicode_ws(std::string_view text);

// The first `n` characters (code points) of the text.
std::string first_chars(std::string_view text, std::size_t n);

// The longest start of the text of at most `max_bytes` bytes that ends between two characters
// (a byte that starts no valid sequence counts as one of its own).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Number of characters (code points).
std::size_t char_count(std::string_view text);

}  // namespace hand
