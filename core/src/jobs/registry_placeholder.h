#pragma once
// Temporary stand-ins for the command registry calls the desktop program uses, until the
// command runs land.
#include <cstdint>
#include <string>

#include "state/state.h"

namespace hand {

// Stops the command or closes the terminal with that sid, then republishes the sessions list.
void close_session(CoreState& core, std::uint32_t sid);

// Removes one job key from the running-jobs record (and its file when it was there).
void forget_running_job(CoreState& core, const std::string& key);

}  // namespace hand
