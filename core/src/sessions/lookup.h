#pragma once
// Lookups of the commands and terminals the core holds, by sid or job key.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "sessions/job.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

struct Terminal;

inline constexpr const char* MSG_NO_SUCH_JOB = "没有这个命令(结束超过 10 分钟的会被清掉;后台命令的结果已经通知过你)";

// The job named by a JSON value: a non-negative integer is a sid (low 32 bits); a string is a
// job key, else a decimal sid ("+" allowed).
Outcome<std::shared_ptr<Job>> find_job(std::mutex& jobs_mu, const std::map<std::uint32_t, std::shared_ptr<Job>>& jobs,
                                       const Json* value);

std::shared_ptr<Job> get_job(CoreState& core, std::uint32_t sid);

// The terminal with that sid, or not_found "没有 {} 号终端(可能已经关掉了)".
Outcome<std::shared_ptr<Terminal>> get_terminal(CoreState& core, std::uint32_t sid);

// Drops the terminals whose exit lies 600 s or more in the past.
void prune_exited_terminals(CoreState& core);

}  // namespace hand
