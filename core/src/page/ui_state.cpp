#include "page/ui_state.h"

#include "report/device.h"
#include "state/events.h"

namespace hand {

Json ui_config_json(const Config& c) {
  Json roots = Json::array();
  for (const Root& r : c.roots) roots.push_back({{"path", r.path}, {"write", r.write}});
  Json j = Json::object();
  j["account"] = c.account ? Json(*c.account) : Json(nullptr);
  j["commands"] = std::string(policy_name(c.commands));
  j["device_name"] = c.device_name;
  j["logged_in"] = c.token.has_value();
  j["mode"] = std::string(mode_name(c.mode));
  j["paused"] = c.paused;
  j["roots"] = std::move(roots);
  j["sandbox"] = c.sandbox;
  j["server"] = c.server;
  return j;
}

Json build_ui_state(CoreState& core) {
  const Config config = config_snapshot(core);
  const Status status = status_snapshot(core);
  std::deque<LogEntry> log;
  {
    std::lock_guard lock(core.log_mu);
    log = core.log;
  }
  Json logs = Json::array();
  for (const LogEntry& e : log) {
    logs.push_back({{"at", e.at},
                    {"by", e.by},
                    {"error", e.error ? Json(*e.error) : Json(nullptr)},
                    {"ok", e.ok},
                    {"op", e.op},
                    {"summary", e.summary}});
  }
  Json terms = Json::array();
  for (const SessionSummary& s : list_sessions(core)) terms.push_back(session_summary_json(s));

  Json j = Json::object();
  j["config"] = ui_config_json(config);
  j["logs"] = std::move(logs);
  j["os"] = AGENT_OS;
  j["sandbox_available"] = false;
  j["status"] = *parse_json(status_json(status));
  j["terms"] = std::move(terms);
  j["version"] = AGENT_VERSION;
  return j;
}

}  // namespace hand
