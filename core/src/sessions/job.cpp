#include "sessions/job.h"

#include <algorithm>

#include "util/clock.h"
#include "runtime/heap.h"
#include "util/utf8.h"

namespace hand {

namespace {
constexpr std::size_t TITLE_MAX_CHARS = 60;
constexpr std::size_t COMMAND_MAX_CHARS = 500;
}  // namespace

bool BoundedText::append(std::string_view s, std::size_t keep) {
  const std::size_t total = size_ + s.size();
  const bool dropped = total > keep;
  if (s.size() >= keep) {
    s = s.substr(s.size() - keep);
    start_ = size_ = 0;
  } else if (dropped) {
    drop_front(total - keep);
  }
  const std::size_t need = size_ + s.size();
  if (need > buf_.size()) {
    const std::size_t grown = std::max(need, 2 * buf_.size());
    regrow(keep == unbounded ? grown : std::min(grown, keep));
  }
  const std::size_t cap = buf_.size();
  std::size_t at = (start_ + size_) % (cap == 0 ? 1 : cap);
  const std::size_t first = std::min(s.size(), cap - at);
  s.copy(buf_.data() + at, first);
  s.substr(first).copy(buf_.data(), s.size() - first);
  size_ += s.size();
  return dropped;
}

void BoundedText::drop_front(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  start_ = size_ == 0 ? 0 : (start_ + n) % buf_.size();
}

void BoundedText::append_to(std::string& out) const {
  const std::size_t first = std::min(size_, buf_.size() - start_);
  out.append(buf_, start_, first);
  out.append(buf_, 0, size_ - first);
}

std::string BoundedText::str() const {
  std::string out;
  out.reserve(size_);
  append_to(out);
  return out;
}

std::string BoundedText::take() {
  std::string out = str();
  buf_ = std::string();
  start_ = size_ = 0;
  return out;
}

void BoundedText::shrink() {
  if (buf_.size() > size_) regrow(size_);
}

void BoundedText::regrow(std::size_t capacity) {
  std::string grown;
  if (capacity > 0) {
    grown.reserve(capacity);
    append_to(grown);
    grown.resize(capacity);
  }
  buf_.swap(grown);
  start_ = 0;
}

void request_stop(Job& job) {
  job.stop_requested.store(true);
  job.stop.wake_all();
}

bool job_is_running(const Job& job) {
  std::lock_guard lock(job.outcome_mu);
  return job.outcome.state == JobOutcome::State::running;
}

std::string first_line(const std::string& command) {
  const auto nl = command.find('\n');
  if (nl == std::string::npos) return command;
  std::string line = command.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

SessionSummary job_summary(const Job& job) {
  SessionSummary s;
  s.sid = job.sid;
  s.title = first_chars(first_line(job.command), TITLE_MAX_CHARS);
  s.cwd = job.cwd;
  s.by = job.by;
  s.at = job.at;
  s.kind = "cmd";
  s.command = first_chars(job.command, COMMAND_MAX_CHARS);
  s.background = job.background;
  s.job = job.key;
  std::lock_guard lock(job.outcome_mu);
  const JobOutcome& o = job.outcome;
  s.alive = o.state == JobOutcome::State::running;
  if (s.alive) {
    s.status = "running";
    const auto now = std::chrono::steady_clock::now();
    s.duration_ms = now > job.started
                        ? static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - job.started).count())
                        : 0;
  } else {
    s.status = o.stopped ? "stopped" : o.timed_out ? "timeout" : "done";
    if (o.exit_code) s.exit_code = *o.exit_code;
    s.duration_ms = o.duration_ms;
  }
  return s;
}

std::vector<SessionSummary> job_summaries(std::mutex& jobs_mu, std::map<std::uint32_t, std::shared_ptr<Job>>& jobs) {
  const auto now = std::chrono::steady_clock::now();
  std::size_t pruned = 0;
  {
    std::lock_guard lock(jobs_mu);
    pruned = std::erase_if(jobs, [&](const auto& kv) {
      std::lock_guard jl(kv.second->outcome_mu);
      const auto& f = kv.second->finished_at;
      return f && now >= *f && now - *f >= scaled(SESSION_RETENTION);
    });
  }
  if (pruned > 0) give_back_heap();
  std::vector<SessionSummary> out;
  {
    std::lock_guard lock(jobs_mu);
    for (const auto& [sid, job] : jobs) out.push_back(job_summary(*job));
  }
  // The map is ordered by sid already; the sort keeps the promise explicit.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sid < b.sid; });
  return out;
}

}  // namespace hand

namespace hand {

std::string job_screen_snapshot(const Job& job, std::uint64_t* holds) {
  // Reset, home, clear; then the command in grey after "$ ", each "\n" written as "\r\n".
  std::string out = "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ ";
  for (char c : job.command) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\x1b[0m\r\n";
  std::lock_guard lock(job.screen_mu);
  if (holds != nullptr) *holds = job.screen_chunks;
  job.screen.append_to(out);
  return out;
}

bool send_job_snapshot(Job& job, const OutboundSender& sender) {
  return job.frames.send_snapshot(sender, job.sid, [&](std::uint64_t& holds) { return job_screen_snapshot(job, &holds); });
}

}  // namespace hand
