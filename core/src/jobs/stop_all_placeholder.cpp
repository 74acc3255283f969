// Temporary bodies over the jobs map until the command runs land: nothing is ever registered
// there yet, so there is nothing to kill.
#include "jobs/job.h"
#include "jobs/registry_placeholder.h"
#include "jobs/stop_all.h"
#include "report/device.h"

namespace hand {

std::vector<std::shared_ptr<Job>> stop_all_jobs(const Core& core) {
  std::vector<std::shared_ptr<Job>> running;
  std::lock_guard lock(core->jobs_mu);
  for (const auto& [sid, job] : core->jobs) {
    if (job_is_running(*job)) running.push_back(job);
  }
  return running;
}

void stop_jobs_on_exit(const Core& core) {
  for (const auto& job : stop_all_jobs(core)) {
    if (job->background) forget_running_job(*core, job->key);
  }
}

void close_session(CoreState& core, std::uint32_t sid) { publish_sessions(core); }

void forget_running_job(CoreState& core, const std::string& key) {
  std::lock_guard lock(core.running_jobs_mu);
  core.running_jobs.erase(key);
}

}  // namespace hand
