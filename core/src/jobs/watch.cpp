#include "jobs/watch.h"

#include "sessions/lookup.h"
#include "sessions/exit_message.h"

namespace hand {

bool watch_job(CoreState& core, const OutboundSender& sender, std::uint32_t sid, bool on, bool paused) {
  std::shared_ptr<Job> job = get_job(core, sid);
  if (!job) return false;
  job->watched.store(on);
  if (!on || paused) return true;
  send_job_snapshot(*job, sender);
  std::lock_guard lock(job->outcome_mu);
  if (job->outcome.state != JobOutcome::State::running) {
    std::optional<std::int64_t> code;
    if (job->outcome.exit_code) code = *job->outcome.exit_code;
    sender.try_send(text_message(term_exit_message(sid, code)));
  }
  return true;
}

}  // namespace hand
