#include "ops/pending_session_ops.h"

#include "jobs/job.h"
#include "ops/executor.h"
#include "ops/fs_values.h"
#include "report/device.h"

namespace hand {

asio::awaitable<Outcome<Json>> pending_run_command(OpSlot slot, std::string, Core, AccessScope, Json) {
  slot.release();
  co_return unsupported_op("run");
}

Outcome<Json> pending_term_list(CoreState& core) {
  Json terms = Json::array();
  for (const auto& s : list_sessions(core)) terms.push_back(session_summary_json(s));
  return Json{{"terms", std::move(terms)}};
}

Outcome<Json> pending_job_op(CoreState& core, const Json& args) {
  if (arg_text(args, "action") != "list") return unsupported_op("job");
  Json jobs = Json::array();
  for (const auto& s : job_summaries(core.jobs_mu, core.jobs)) jobs.push_back(session_summary_json(s));
  return Json{{"jobs", std::move(jobs)}};
}

Outcome<Json> pending_term_op(const std::string& op) { return unsupported_op(op); }

}  // namespace hand
