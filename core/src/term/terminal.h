#pragma once
// One interactive pseudo-terminal running the shell.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "state/session_summary.h"

namespace hand {

struct Terminal {
  std::uint32_t sid = 0;
  std::string title;
  std::string cwd;
  std::string by;
  std::uint64_t at = 0;  // Unix ms at opening

  std::atomic<bool> watched{false};
  std::atomic<bool> alive{true};
  std::atomic<bool> exit_handled{false};

  mutable std::mutex exit_mu;
  std::optional<std::int64_t> exit_code;                            // under exit_mu
  std::optional<std::chrono::steady_clock::time_point> exited_at;  // under exit_mu
};

SessionSummary term_summary(const Terminal& term);

// A full redraw of the terminal's current screen for a viewer that starts now.
std::string term_screen_snapshot(const Terminal& term);

}  // namespace hand
