#pragma once
// The agent's plain threads outside the runtime and the blocking pool (a terminal's reader,
// exit watcher and query-answer writer). Each runs on its own, as a detached thread would,
// but is registered, so that whoever must know they are gone (a test before it puts the
// environment back, an orderly exit) can wait for them and join them.
#include <chrono>
#include <cstddef>
#include <functional>

namespace hand {

// Starts `body` on a new registered thread. Exceptions thrown by `body` end it quietly.
// Throws std::system_error, without running `body`, when no thread can start.
void start_agent_thread(std::function<void()> body);

// Waits until every registered thread has ended and joins them. False when some still run
// after `timeout` (those stay registered).
bool join_agent_threads(std::chrono::steady_clock::duration timeout);

// How many registered threads have not ended yet.
std::size_t running_agent_threads();

}  // namespace hand
