#pragma once
// How a command is described to the assistant: its result object, its end report, its end
// line on the screen, and the wait for its end.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sessions/job.h"
#include "runtime/runtime.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t DONE_STDOUT_TAIL_BYTES = 4000;
inline constexpr std::size_t DONE_STDERR_TAIL_BYTES = 2000;

// The job's description; drains its unread output. `full` adds "stdout", "stderr", "truncated".
Json job_result(Job& job, bool full);

// The end report of a background command. It leaves the unread output to the next read.
Json job_done_payload(Job& job);

// Returns job_result(job, true) once the job has ended (at once when it has).
asio::awaitable<Json> wait_job_finished(std::shared_ptr<Job> job);

// Waits at most `limit` for the job's end; true when it has ended.
asio::awaitable<bool> wait_job_finished_for(std::shared_ptr<Job> job, std::chrono::steady_clock::duration limit);

// "{}.{} 秒", "{} 分 {} 秒", "{} 小时 {} 分" or "{} 天 {} 小时".
std::string duration_text(std::uint64_t ms);

// How the job ended, for the end line.
std::string end_status_text(const JobOutcome& outcome);

// The grey end line written onto the job's screen.
std::string job_footer(const JobOutcome& outcome);

}  // namespace hand
