#pragma once
// Which links of the assistant's page the agent accepts (from a server notification, for a
// toast that opens the assistant there).
#include <string_view>

namespace hand {

// The text before the first ":" is the kind, the rest the id. Valid: the empty kind, "hand",
// "friends" or "balance" with an empty id; "c" with 1 to 15 ASCII digits; "s" with exactly 36
// ASCII hexadecimal digits or "-". Everything else is refused.
bool is_valid_link_route(std::string_view link) noexcept;

}  // namespace hand
