#include "state/events.h"

#include "state/state.h"
#include "util/json.h"

namespace hand {

namespace {

std::string opt_text(const std::optional<std::string>& v) { return v ? json_quote(*v) : "null"; }

std::string bool_text(bool b) { return b ? "true" : "false"; }

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string confirm_json(const ConfirmRequest& r) {
  return "{\"id\":" + std::to_string(r.id) + ",\"kind\":" + json_quote(r.kind) + ",\"command\":" +
         json_quote(r.command) + ",\"cwd\":" + json_quote(r.cwd) + ",\"reason\":" + json_quote(r.reason) + "}";
}

}  // namespace

std::string status_json(const Status& s) {
  return std::visit(Overloaded{
                        [](const StatusLoggedOut&) { return std::string("{\"state\":\"logged_out\"}"); },
                        [](const StatusLinking& l) {
                          return "{\"state\":\"linking\",\"code\":" + json_quote(l.code) + ",\"url\":" +
                                 json_quote(l.url) + "}";
                        },
                        [](const StatusConnecting& c) {
                          return "{\"state\":\"connecting\",\"attempt\":" + std::to_string(c.attempt) +
                                 ",\"error\":" + opt_text(c.error) + "}";
                        },
                        [](const StatusOnline& o) {
                          return "{\"state\":\"online\",\"device_id\":" + json_quote(o.device_id) +
                                 ",\"device_name\":" + json_quote(o.device_name) + ",\"account\":" +
                                 opt_text(o.account) + "}";
                        },
                    },
                    s);
}

std::string log_entry_json(const LogEntry& e) {
  return "{\"at\":" + std::to_string(e.at) + ",\"by\":" + json_quote(e.by) + ",\"op\":" + json_quote(e.op) +
         ",\"summary\":" + json_quote(e.summary) + ",\"ok\":" + bool_text(e.ok) + ",\"error\":" + opt_text(e.error) +
         "}";
}

std::string session_json(const SessionSummary& s) {
  return "{\"sid\":" + std::to_string(s.sid) + ",\"title\":" + json_quote(s.title) + ",\"cwd\":" + json_quote(s.cwd) +
         ",\"by\":" + json_quote(s.by) + ",\"alive\":" + bool_text(s.alive) + ",\"at\":" + std::to_string(s.at) +
         ",\"exit_code\":" + (s.exit_code ? std::to_string(*s.exit_code) : "null") + ",\"kind\":" +
         json_quote(s.kind) + ",\"command\":" + opt_text(s.command) + ",\"status\":" + opt_text(s.status) +
         ",\"background\":" + bool_text(s.background) + ",\"job\":" + opt_text(s.job) +
         ",\"duration_ms\":" + (s.duration_ms ? std::to_string(*s.duration_ms) : "null") + "}";
}

std::string hand_event_json(const HandEvent& ev) {
  return std::visit(
      Overloaded{
          [](const EvStatus& e) { return "{\"type\":\"status\",\"status\":" + status_json(e.status) + "}"; },
          [](const EvLog& e) { return "{\"type\":\"log\",\"entry\":" + log_entry_json(e.entry) + "}"; },
          [](const EvConfirm& e) { return "{\"type\":\"confirm\",\"request\":" + confirm_json(e.request) + "}"; },
          [](const EvConfirmDone& e) { return "{\"type\":\"confirm_done\",\"id\":" + std::to_string(e.id) + "}"; },
          [](const EvTerms& e) {
            std::string out = "{\"type\":\"terms\",\"terms\":[";
            for (std::size_t i = 0; i < e.terms.size(); ++i) {
              if (i) out += ',';
              out += session_json(e.terms[i]);
            }
            return out + "]}";
          },
          [](const EvConfig&) { return std::string("{\"type\":\"config\"}"); },
          [](const EvNotify& e) {
            return "{\"type\":\"notify\",\"title\":" + json_quote(e.title) + ",\"body\":" + json_quote(e.body) +
                   ",\"link\":" + json_quote(e.link) + "}";
          },
      },
      ev);
}

void publish(CoreState& core, HandEvent ev) { core.events.send(std::move(ev)); }

}  // namespace hand
