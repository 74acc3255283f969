#include "jobs/registry.h"

#include <algorithm>
#include <charconv>

#include "jobs/result.h"
#include "report/device.h"
#include "term/terminal.h"
#include "term/terminal_io.h"
#include "util/clock.h"

namespace hand {

namespace {

constexpr double JOB_WAIT_MAX_S = 120;

// An optional "+", then digits only, at most 4294967295.
std::optional<std::uint32_t> decimal_sid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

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

Outcome<std::shared_ptr<Job>> find_job(std::mutex& jobs_mu, const std::map<std::uint32_t, std::shared_ptr<Job>>& jobs,
                                       const Json* value) {
  std::lock_guard lock(jobs_mu);
  std::optional<std::uint32_t> sid;
  if (value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    for (const auto& [id, job] : jobs) {
      if (job->key == text) return job;
    }
    sid = decimal_sid(text);
  } else if (value != nullptr && non_negative_int(value)) {
    sid = low32_or_zero(value);
  }
  if (sid) {
    if (auto it = jobs.find(*sid); it != jobs.end()) return it->second;
  }
  return OpError{MSG_NO_SUCH_JOB, "not_found"};
}

std::shared_ptr<Job> get_job(CoreState& core, std::uint32_t sid) {
  std::lock_guard lock(core.jobs_mu);
  auto it = core.jobs.find(sid);
  return it != core.jobs.end() ? it->second : nullptr;
}

Outcome<std::shared_ptr<Terminal>> get_terminal(CoreState& core, std::uint32_t sid) {
  {
    std::lock_guard lock(core.terms_mu);
    if (auto it = core.terms.find(sid); it != core.terms.end()) return it->second;
  }
  return OpError{"没有 " + std::to_string(sid) + " 号终端(可能已经关掉了)", "not_found"};
}

void prune_exited_terminals(CoreState& core) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(core.terms_mu);
  std::erase_if(core.terms, [&](const auto& entry) {
    std::lock_guard exit_lock(entry.second->exit_mu);
    const auto& at = entry.second->exited_at;
    return at && now >= *at && now - *at >= scaled(SESSION_RETENTION);
  });
}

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
