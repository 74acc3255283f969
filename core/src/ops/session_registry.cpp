#include "ops/session_registry.h"

#include "jobs/result.h"
#include "report/device.h"
#include "sessions/terminal.h"
#include "term/terminal_io.h"
#include "util/clock.h"

namespace hand {

namespace {

constexpr double JOB_WAIT_MAX_S = 120;

Json sessions_json(const std::vector<SessionSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(session_summary_json(s));
  return out;
}

// Outside the coroutine: GCC 12 miscompiles braced temporaries inside one.
Json jobs_list(CoreState& core) {
  Json out = Json::object();
  out["jobs"] = sessions_json(job_summaries(core.jobs_mu, core.jobs));
  return out;
}

}  // namespace

asio::awaitable<Outcome<Json>> job_op(Core core, Json args) {
  if (!args.is_object()) args = Json::object();
  const std::string action = string_member(args, "action").value_or("");
  if (action == "list") co_return jobs_list(*core);
  Outcome<std::shared_ptr<Job>> found = find_job(core->jobs_mu, core->jobs, member(args, "job"));
  if (auto* e = std::get_if<OpError>(&found)) co_return *e;
  std::shared_ptr<Job> job = std::move(std::get<std::shared_ptr<Job>>(found));
  if (action == "stop") {
    if (job_is_running(*job)) request_stop(*job);
    co_return co_await wait_job_finished(std::move(job));
  }
  const double wait = wait_seconds_arg(args, JOB_WAIT_MAX_S);
  if (wait > 0 && job_is_running(*job)) {
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
    co_await wait_job_finished_for(job, limit);
  }
  co_return job_result(*job, true);
}

Outcome<Json> term_list_op(CoreState& core) { return Json{{"terms", sessions_json(list_sessions(core))}}; }

Outcome<Json> close_session_op(CoreState& core, const Json& args) {
  const std::uint32_t sid = args.is_object() ? low32_or_zero(member(args, "sid")) : 0;
  if (auto job = get_job(core, sid)) {
    request_stop(*job);
    return Json{{"stopped", sid}};
  }
  Outcome<std::shared_ptr<Terminal>> term = get_terminal(core, sid);
  if (auto* e = std::get_if<OpError>(&term)) return *e;
  std::get<std::shared_ptr<Terminal>>(term).reset();
  close_session(core, sid);
  return Json{{"closed", sid}};
}

void close_session(CoreState& core, std::uint32_t sid) {
  if (auto job = get_job(core, sid)) {
    request_stop(*job);
  } else {
    std::shared_ptr<Terminal> removed;
    {
      std::lock_guard lock(core.terms_mu);
      if (auto it = core.terms.find(sid); it != core.terms.end()) {
        removed = std::move(it->second);
        core.terms.erase(it);
      }
    }
    // The reader and the exit watcher notice the end of the shell and report the exit.
    if (removed) {
      close_terminal_input(*removed);
      kill_terminal_shell(*removed);
      removed.reset();
    }
  }
  publish_sessions(core);
}

}  // namespace hand
