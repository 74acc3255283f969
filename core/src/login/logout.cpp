#include "login/logout.h"

#include "sessions/job.h"
#include "jobs/run.h"
#include "jobs/stop_all.h"
#include "report/outbox.h"
#include "settings/settings.h"

namespace hand {

void logout(const Core& core) {
  {
    const auto stopped = stop_all_jobs(core);
    for (const auto& job : stopped) {
      if (job->background) forget_running_job(*core, job->key);
    }
  }
  replace_outbox(*core, {});
  // A failed save leaves the login cleared in memory only; the logout goes on. The generation
  // moves inside the change: an approval whose change waits behind this one is dropped.
  (void)apply_settings_change(*core, [&core](Config& c) {
    core->login_generation.fetch_add(1);
    c.token.reset();
    c.device_id.reset();
    c.account.reset();
  });
  core->session_restart.wake_all();
  core->login_wake.wake_all();
  set_status(*core, StatusLoggedOut{});
}

}  // namespace hand
