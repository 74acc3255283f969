#include "jobs/stop_all.h"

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
    kill_process_tree(*job->process);
    request_stop(*job);
  }
  return running;
}

void stop_jobs_on_exit(const Core& core) {
  for (const auto& job : stop_all_jobs(core)) {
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
