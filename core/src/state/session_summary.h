#pragma once
// One entry of the sessions list: a terminal or a command job.
#include <cstdint>
#include <optional>
#include <string>

namespace hand {

struct SessionSummary {
  std::uint32_t sid = 0;
  std::string title;
  std::string cwd;
  std::string by;
  bool alive = false;
  std::uint64_t at = 0;
  std::optional<std::int64_t> exit_code;
  std::string kind;  // "term" or "cmd"
  std::optional<std::string> command;
  std::optional<std::string> status;
  bool background = false;
  std::optional<std::string> job;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const SessionSummary&) const = default;
};

}  // namespace hand
