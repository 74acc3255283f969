#pragma once
// The operation "run": one shell command in the foreground or the background, its output
// readers and its exit waiter.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/perms.h"
#include "runtime/op_slots.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t RUN_COMMAND_MAX_BYTES = 65536;
inline constexpr std::uint64_t FOREGROUND_TIMEOUT_DEFAULT_S = 120;
inline constexpr std::uint64_t FOREGROUND_TIMEOUT_MAX_S = 3600;
inline constexpr std::uint64_t BACKGROUND_TIMEOUT_DEFAULT_S = 86400;
inline constexpr std::uint64_t BACKGROUND_TIMEOUT_MAX_S = 2592000;
inline constexpr std::size_t MAX_RUNNING_JOBS = 16;
inline constexpr std::size_t RUNNING_JOB_COMMAND_MAX_CHARS = 2000;
inline constexpr std::chrono::seconds READER_JOIN_TIMEOUT{2};

// Validates, applies the command policy, starts the command and answers (a foreground run
// once it has ended). Owns `slot` and gives it back as soon as the command has started.
asio::awaitable<Outcome<Json>> run_command(OpSlot slot, std::string by, Core core, AccessScope scope, Json args);

// Removes a job from "jobs-running.json" (rewritten only when it was listed).
void forget_running_job(CoreState& core, const std::string& key);

}  // namespace hand
