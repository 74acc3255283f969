#pragma once
// Where a terminal meets its watchers and its owner's keystrokes.
#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/runtime.h"
#include "state/state.h"
#include "sessions/terminal.h"

namespace hand {

// Every chunk of the shell's output (raw bytes, answered queries left out), on the reader
// thread, after the screen (as its chunk `n`), the text, `last_output` and `output_seq` took
// it: while the terminal is watched and the agent is not paused, a kind 2 frame with the
// bytes, unless a snapshot queued since holds them; it waits for room while the queue is full
// (holding no lock), and a closed queue ends the watch.
void forward_terminal_output(CoreState& core, Terminal& term, std::string_view raw, std::uint64_t n);

// Called once by term_open right after the terminal was registered: sets up the owner-input
// queue in `input` and starts its task on `ex`.
void start_owner_input(const Core& core, const std::shared_ptr<Terminal>& term, const Executor& ex);

}  // namespace hand
