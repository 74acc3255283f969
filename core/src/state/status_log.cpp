#include "state/status_log.h"

#include "state/state.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

void set_status(CoreState& core, Status status) {
  {
    std::lock_guard lock(core.status_mu);
    if (core.status == status) return;
    core.status = status;
  }
  publish(core, EvStatus{std::move(status)});
}

Status status_snapshot(CoreState& core) {
  std::lock_guard lock(core.status_mu);
  return core.status;
}

void log_activity(CoreState& core, std::string by, std::string op, std::string summary, bool ok,
                  std::optional<std::string> error) {
  LogEntry entry{now_ms(), std::move(by), std::move(op), first_chars(summary, LOG_SUMMARY_MAX_CHARS), ok,
                 std::move(error)};
  {
    std::lock_guard lock(core.log_mu);
    core.log.push_front(entry);
    while (core.log.size() > LOG_CAPACITY) core.log.pop_back();
  }
  publish(core, EvLog{std::move(entry)});
}

}  // namespace hand
