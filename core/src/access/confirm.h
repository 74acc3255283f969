#pragma once
// Questions to the user at the computer: a command, a terminal or a typed line that may run
// only after an explicit allow in the settings window, within 60 seconds.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/state.h"

namespace hand {

inline constexpr std::size_t CONFIRM_COMMAND_MAX_CHARS = 4000;
inline constexpr std::chrono::seconds CONFIRM_TIMEOUT{60};

// True only for an explicit allow. Refused at once when no user interface is present.
asio::awaitable<bool> request_confirmation(Core core, std::string kind, std::string command, std::string cwd,
                                           std::string reason);

// Delivers the user's answer; publishes confirm_done for the id whether or not it waits.
void answer_confirmation(CoreState& core, std::uint64_t id, bool allow);

// The reason shown with a command that was cut for the dialog.
std::string reason_with_cut_note(const std::string& reason, std::size_t command_chars);

}  // namespace hand
