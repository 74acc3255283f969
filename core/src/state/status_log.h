#pragma once
// The connection status and the activity log, both announced on the event broadcast.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace hand {

struct CoreState;

struct StatusLoggedOut {
  bool operator==(const StatusLoggedOut&) const = default;
};
struct StatusLinking {
  std::string code;
  std::string url;
  bool operator==(const StatusLinking&) const = default;
};
struct StatusConnecting {
  std::uint32_t attempt = 0;
  std::optional<std::string> error;
  bool operator==(const StatusConnecting&) const = default;
};
struct StatusOnline {
  std::string device_id;
  std::string device_name;
  std::optional<std::string> account;
  bool operator==(const StatusOnline&) const = default;
};

using Status = std::variant<StatusLoggedOut, StatusLinking, StatusConnecting, StatusOnline>;

struct LogEntry {
  std::uint64_t at = 0;
  std::string by;
  std::string op;
  std::string summary;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t LOG_CAPACITY = 500;
inline constexpr std::size_t LOG_SUMMARY_MAX_CHARS = 300;

// Stores and announces a new status; an equal status changes nothing and publishes nothing.
void set_status(CoreState& core, Status status);
Status status_snapshot(CoreState& core);

// Appends an entry (summary cut to 300 characters) and announces it.
void log_activity(CoreState& core, std::string by, std::string op, std::string summary, bool ok,
                  std::optional<std::string> error);

}  // namespace hand
