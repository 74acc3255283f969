#include "jobs/result.h"

#include <boost/asio/this_coro.hpp>

#include "jobs/capture.h"

namespace hand {

namespace {

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= t) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count());
}

const char* status_word(const JobOutcome& o) {
  if (o.state == JobOutcome::State::running) return "running";
  if (o.stopped) return "stopped";
  if (o.timed_out) return "timeout";
  return "done";
}

// The description; with `drain` the unread output is taken into it, else it is left for the
// next read and only its truncation flag shows.
Json describe_job(Job& job, bool full, bool drain) {
  JobOutcome o;
  {
    std::lock_guard lock(job.outcome_mu);
    o = job.outcome;
  }
  std::string fresh;
  if (drain) {
    std::lock_guard lock(job.new_output_mu);
    fresh = job.new_output.take();
  }
  const bool fresh_truncated = drain ? job.new_output_truncated.exchange(false) : job.new_output_truncated.load();
  const bool running = o.state == JobOutcome::State::running;

  Json r = Json::object();
  r["background"] = job.background;
  r["command"] = job.command;
  r["cwd"] = job.cwd;
  r["duration_ms"] = running ? ms_since(job.started) : o.duration_ms;
  r["error"] = o.error ? Json(*o.error) : Json(nullptr);
  r["exit_code"] = !running && o.exit_code ? Json(*o.exit_code) : Json(nullptr);
  r["job"] = job.key;
  if (drain) r["new_output"] = std::move(fresh);
  r["new_output_truncated"] = fresh_truncated;
  r["running"] = running;
  r["sid"] = job.sid;
  r["started_at"] = job.at;
  r["status"] = status_word(o);
  r["stopped"] = !running && o.stopped;
  r["timed_out"] = !running && o.timed_out;
  r["timeout"] = job.timeout;
  if (full) {
    std::pair<std::string, bool> out, err;
    {
      std::lock_guard lock(job.stdout_mu);
      out = stream_full_text(job.stdout_capture);
    }
    {
      std::lock_guard lock(job.stderr_mu);
      err = stream_full_text(job.stderr_capture);
    }
    r["stdout"] = std::move(out.first);
    r["stderr"] = std::move(err.first);
    r["truncated"] = out.second || err.second;
  }
  return r;
}

}  // namespace

Json job_result(Job& job, bool full) { return describe_job(job, full, true); }

Json job_done_payload(Job& job) {
  // The unread output stays for the read that the end wakes.
  Json r = describe_job(job, false, false);
  {
    std::lock_guard lock(job.stdout_mu);
    r["stdout_tail"] = stream_tail_text(job.stdout_capture, DONE_STDOUT_TAIL_BYTES);
  }
  {
    std::lock_guard lock(job.stderr_mu);
    r["stderr_tail"] = stream_tail_text(job.stderr_capture, DONE_STDERR_TAIL_BYTES);
  }
  return r;
}

asio::awaitable<Json> wait_job_finished(std::shared_ptr<Job> job) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Armed before the look, so that an end in between is not missed.
    auto listener = job->done.listen(ex);
    if (!job_is_running(*job)) co_return job_result(*job, true);
    co_await listener.wait();
  }
}

asio::awaitable<bool> wait_job_finished_for(std::shared_ptr<Job> job, std::chrono::steady_clock::duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto listener = job->done.listen(ex);
    if (!job_is_running(*job)) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return false;
    co_await listener.wait_for(until - now);
  }
}

std::string duration_text(std::uint64_t ms) {
  auto two = [](std::uint64_t a, const char* u1, std::uint64_t b, const char* u2) {
    return std::to_string(a) + u1 + std::to_string(b) + u2;
  };
  if (ms < 60000) return two(ms / 1000, ".", (ms % 1000) / 100, " 秒");
  if (ms < 3600000) return two(ms / 60000, " 分 ", (ms / 1000) % 60, " 秒");
  if (ms < 86400000) return two(ms / 3600000, " 小时 ", ((ms / 1000) % 3600) / 60, " 分");
  return two(ms / 86400000, " 天 ", ((ms / 1000) % 86400) / 3600, " 小时");
}

std::string end_status_text(const JobOutcome& o) {
  if (o.stopped) return "已被停止";
  if (o.timed_out) return "超时,已被结束";
  return "已结束,退出码 " + (o.exit_code ? std::to_string(*o.exit_code) : std::string("?"));
}

std::string job_footer(const JobOutcome& o) {
  return "\r\n\x1b[90m[命令" + end_status_text(o) + " · 用时 " + duration_text(o.duration_ms) + "]\x1b[0m\r\n";
}

}  // namespace hand
