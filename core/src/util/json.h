#pragma once
// JSON helpers. Wire JSON and the agent's own files are nlohmann::json, whose objects keep
// their keys sorted byte-wise: exactly the order the server and the files expect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hand {

using Json = nlohmann::json;

// Deepest nesting accepted from outside input; deeper text is refused, not parsed.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
// Most values (counted by their separators and brackets) accepted in one text: each parsed
// value costs many times the bytes of its text, so a text of tiny values is bounded by count.
inline constexpr std::size_t MAX_JSON_VALUES = std::size_t{1} << 20;

// Compact JSON text. Invalid UTF-8 in strings never reaches the output as such:
// it is replaced by U+FFFD rather than throwing.
std::string to_json_text(const Json& value);

// Escapes a string as a JSON string literal (quotes included), compact form.
std::string json_quote(std::string_view text);

// Parses one JSON value with nothing but JSON white space around it. Returns none for a
// syntax error, trailing data, invalid UTF-8, a raw NUL byte anywhere (the parser would take
// it for the end of the text), nesting deeper than `max_depth` or more than MAX_JSON_VALUES.
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// False when the text nests deeper than `max_depth` or holds more than MAX_JSON_VALUES
// values; brackets and separators inside strings do not count. Reads no further than needed.
bool json_within_limits(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The low 32 bits of a non-negative JSON integer; 0 for anything else (absent, negative,
// fractional, not a number).
std::uint32_t low32_or_zero(const Json* value);

// A non-negative JSON integer (not a float), or none.
std::optional<std::uint64_t> non_negative_int(const Json* value);

// The member `key` of an object, or null when `obj` is not an object or has no such key.
const Json* member(const Json& obj, std::string_view key);

// The member "wait" in seconds: any JSON number clamped to 0..max; anything else is 0.
double wait_seconds_arg(const Json& args, double max);

// The member as text when it is a JSON string.
std::optional<std::string> string_member(const Json& obj, std::string_view key);

}  // namespace hand
