#pragma once
// One command started by "run", in the foreground or background.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/session_summary.h"

namespace hand {

struct JobOutcome {
  enum class State { running, done, failed };
  State state = State::running;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  bool stopped = false;
  bool timed_out = false;
  std::optional<std::string> error;  // the failure's text (State::failed)
};

struct Job {
  std::string key;  // "{sid}-{at}"
  std::uint32_t sid = 0;
  std::string command;
  std::string cwd;
  std::string by;
  bool background = false;
  std::uint64_t at = 0;  // Unix ms at start
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> watched{false};

  mutable std::mutex screen_mu;
  std::string screen;  // captured output as the terminal would show it, under screen_mu

  mutable std::mutex outcome_mu;
  JobOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> finished_at;  // under outcome_mu
};

inline constexpr std::chrono::seconds SESSION_RETENTION{600};

bool job_is_running(const Job& job);
SessionSummary job_summary(const Job& job);
// Drops jobs that ended 600 s ago or more, then the summaries of the rest by sid.
std::vector<SessionSummary> job_summaries(std::mutex& jobs_mu, std::map<std::uint32_t, std::shared_ptr<Job>>& jobs);

// A full redraw of the job's output for a viewer that starts now.
std::string job_screen_snapshot(const Job& job);

// The first line of a command: text before the first "\n", without one "\r" before it.
std::string first_line(const std::string& command);

}  // namespace hand
