#include "sessions/lookup.h"

#include <algorithm>
#include <charconv>

#include "sessions/terminal.h"
#include "runtime/heap.h"
#include "util/clock.h"

namespace hand {

namespace {

// An optional "+", then digits only, at most 4294967295.
std::optional<std::uint32_t> decimal_sid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
  std::size_t pruned = 0;
  {
    std::lock_guard lock(core.terms_mu);
    pruned = std::erase_if(core.terms, [&](const auto& entry) {
      std::lock_guard exit_lock(entry.second->exit_mu);
      const auto& at = entry.second->exited_at;
      return at && now >= *at && now - *at >= scaled(SESSION_RETENTION);
    });
  }
  if (pruned > 0) give_back_heap();
}

}  // namespace hand
