#pragma once
// Ending every running command at once: for logout and for the program's exit.
#include <memory>
#include <vector>

#include "state/state.h"

namespace hand {

struct Job;

// Ends every running command (process tree killed, end report suppressed) and returns the
// commands it ended; returns once every kill has finished.
std::vector<std::shared_ptr<Job>> stop_all_jobs(const Core& core);

// The exit clean-up: every running command ended; each background one is recorded as stopped
// for the server and leaves "jobs-running.json".
void stop_jobs_on_exit(const Core& core);

}  // namespace hand
