#include "report/device.h"

#include <algorithm>

#include "sessions/job.h"
#include "access/perms.h"
#include "platform/platform.h"
#include "state/state.h"
#include "sessions/terminal.h"
#include "net/outbound.h"
#include "util/utf8.h"

namespace hand {

namespace {

std::string display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace

Json session_summary_json(const SessionSummary& s) {
  Json j = Json::object();
  j["sid"] = s.sid;
  j["title"] = s.title;
  j["cwd"] = s.cwd;
  j["by"] = s.by;
  j["alive"] = s.alive;
  j["at"] = s.at;
  j["exit_code"] = s.exit_code ? Json(*s.exit_code) : Json(nullptr);
  j["kind"] = s.kind;
  j["command"] = s.command ? Json(*s.command) : Json(nullptr);
  j["status"] = s.status ? Json(*s.status) : Json(nullptr);
  j["background"] = s.background;
  j["job"] = s.job ? Json(*s.job) : Json(nullptr);
  j["duration_ms"] = s.duration_ms ? Json(*s.duration_ms) : Json(nullptr);
  return j;
}

std::vector<SessionSummary> list_sessions(CoreState& core) {
  std::vector<SessionSummary> out;
  {
    std::lock_guard lock(core.terms_mu);
    for (const auto& [sid, term] : core.terms) out.push_back(term_summary(*term));
  }
  auto jobs = job_summaries(core.jobs_mu, core.jobs);
  out.insert(out.end(), jobs.begin(), jobs.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sid < b.sid; });
  return out;
}

Json device_info(CoreState& core) { return device_info(core, access_scope(core)); }

Json device_info(CoreState& core, const AccessScope& scope) {
  const Config config = config_snapshot(core);
  Json roots = Json::array();
  for (const auto& r : scope.roots) {
    roots.push_back(Json{{"missing", !r.resolved.has_value()},
                         {"path", r.resolved ? display(*r.resolved) : r.path},
                         {"write", r.write}});
  }
  Json terms = Json::array();
  for (const auto& s : list_sessions(core)) terms.push_back(session_summary_json(s));
  Json info = Json::object();
  info["arch"] = AGENT_ARCH;
  info["commands"] = std::string(policy_name(config.commands));
  info["home"] = display(scope.home);
  info["mode"] = std::string(mode_name(config.mode));
  info["os"] = AGENT_OS;
  info["os_version"] = platform::os_version_text();
  info["paused"] = config.paused;
  info["roots"] = std::move(roots);
  info["sandbox"] = false;
  info["shell"] = AGENT_SHELL;
  info["terms"] = std::move(terms);
  info["user"] = platform::login_name();
  info["version"] = AGENT_VERSION;
  return info;
}

void send_info(CoreState& core) {
  auto sender = outbound_sender(core);
  if (!sender) return;
  sender->try_send(text_message(Json{{"t", "info"}, {"info", device_info(core)}}));
}

void publish_sessions(CoreState& core) {
  publish(core, EvTerms{list_sessions(core)});
  send_info(core);
}

}  // namespace hand
