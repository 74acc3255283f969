#pragma once
// Watching a command's screen: the flag, the snapshot and, for an ended command, term_exit.
#include <cstdint>

#include "net/outbound.h"
#include "state/state.h"

namespace hand {

// "term_watch" for a command: false when no job has that sid. Sends (without waiting) the
// snapshot and, for an ended job, "term_exit", only when `on` and not paused.
bool watch_job(CoreState& core, const OutboundSender& sender, std::uint32_t sid, bool on, bool paused);

}  // namespace hand
