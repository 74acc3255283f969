#pragma once
// What "term_send" types: the named keys and the byte sequence of one call's arguments.
#include <optional>
#include <string>
#include <string_view>

#include "state/op_error.h"
#include "util/json.h"

namespace hand {

// The bytes of a key name (ASCII letters folded, "_" taken as "-"), or none. With
// `application_cursor` (the program switched on DECCKM) the cursor keys, home and end send
// ESC O and their letter.
std::optional<std::string_view> key_bytes(std::string_view name, bool application_cursor = false);

// "text" with its line ends as carriage returns, then each named key of "keys", then "\r"
// when "enter" is true. Fails on the first unknown key and when nothing is left to type.
Outcome<std::string> term_send_bytes(const Json& args, bool application_cursor = false);

// The longest "wait" of a terminal call, in seconds.
inline constexpr double TERM_WAIT_MAX_S = 120;

// "wait" of "term_send" in seconds: 3 unless a number, clamped to 0.2..120.
double term_send_wait_seconds(const Json& args);

}  // namespace hand
