#pragma once
// Whether the agent's own threads are all gone: the registered plain threads (terminals'
// readers, exit watchers, answer writers) ended and joined, and no blocking job running or
// waiting. Nothing of the agent then reads the process's environment behind a test's back.
#include <chrono>

#include "runtime/agent_threads.h"
#include "runtime/blocking_pool.h"

namespace hand::test {

inline bool agent_threads_gone(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const bool joined = join_agent_threads(timeout);
  return blocking_pool().wait_idle(until - std::chrono::steady_clock::now()) && joined;
}

}  // namespace hand::test
