#pragma once
// The system opener, shared by the program and its web-view process.
#include <optional>
#include <string>

namespace hand {

// Hands http and https addresses to the user's default handler; refuses everything else.
// None on success, else the error text.
std::optional<std::string> open_with_system(const std::string& url);

}  // namespace hand
