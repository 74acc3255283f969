#pragma once
// Ending every running command at once: at logout and when the program exits.
#include <memory>
#include <vector>

#include "sessions/job.h"
#include "state/state.h"

namespace hand {

// Ends every running job (its own end report suppressed) and returns the jobs it ended.
// Blocks until each process tree is killed: call it off the runtime threads.
std::vector<std::shared_ptr<Job>> stop_all_jobs(const Core& core);

// At exit: stops every job, waits (a few seconds at most) until each is reaped, and records
// the end report of each background one, with its exit code.
void stop_jobs_on_exit(const Core& core);

}  // namespace hand
