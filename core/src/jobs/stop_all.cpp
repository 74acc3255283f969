#include "jobs/stop_all.h"

#include <chrono>
#include <thread>

#include "sessions/process.h"
#include "jobs/result.h"
#include "jobs/run.h"
#include "report/outbox.h"

namespace hand {

std::vector<std::shared_ptr<Job>> stop_all_jobs(const Core& core) {
  std::vector<std::shared_ptr<Job>> running;
  {
    std::lock_guard lock(core->jobs_mu);
    for (const auto& [sid, job] : core->jobs) {
      if (job_is_running(*job)) running.push_back(job);
    }
  }
  for (const auto& job : running) {
    job->report_suppressed.store(true);
    // The flag before the kill: the exit waiter, woken by the process's end, must find the job
    // stopped, never merely exited.
    job->stop_requested.store(true);
    kill_process_tree(*job->process);
    request_stop(*job);
  }
  return running;
}

namespace {

// Long enough for the exit waiter to reap a killed process and give each output reader its
// time; a waiter that cannot finish in it leaves the report without an exit code.
constexpr std::chrono::seconds STOP_ALL_REAP_LIMIT{5};

// Exit does not wait for the runtime's tasks, so the killed commands are waited for here:
// the report then carries the exit code however the program ends.
void stop_all_wait_reaped(const std::vector<std::shared_ptr<Job>>& jobs) {
  const auto deadline = std::chrono::steady_clock::now() + STOP_ALL_REAP_LIMIT;
  for (const auto& job : jobs) {
    while (job_is_running(*job) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

}  // namespace

void stop_jobs_on_exit(const Core& core) {
  auto stopped = stop_all_jobs(core);
  stop_all_wait_reaped(stopped);
  for (const auto& job : stopped) {
    if (!job->background) continue;
    Json payload = job_done_payload(*job);
    payload["status"] = "stopped";
    payload["running"] = false;
    payload["stopped"] = true;
    payload["error"] = "「Tembrel助手」退出时结束了这条命令";
    record_job_done(*core, std::move(payload));
    forget_running_job(*core, job->key);
  }
}

}  // namespace hand
