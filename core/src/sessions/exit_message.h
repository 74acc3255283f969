#pragma once
// The message that tells the server a command or terminal has ended.
#include <cstdint>
#include <optional>

#include "util/json.h"

namespace hand {

// {"t":"term_exit","sid","code"}.
Json term_exit_message(std::uint32_t sid, std::optional<std::int64_t> code);

}  // namespace hand
