#pragma once
// What the core publishes for the user interface, and its exact JSON.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "state/session_summary.h"
#include "state/status_log.h"

namespace hand {

struct ConfirmRequest {
  std::uint64_t id = 0;
  std::string kind;  // "run", "term_open" or "term"
  std::string command;
  std::string cwd;
  std::string reason;
  bool operator==(const ConfirmRequest&) const = default;
};

struct EvStatus { Status status; };
struct EvLog { LogEntry entry; };
struct EvConfirm { ConfirmRequest request; };
struct EvConfirmDone { std::uint64_t id = 0; };
struct EvTerms { std::vector<SessionSummary> terms; };
struct EvConfig {};
struct EvNotify { std::string title, body, link; };

using HandEvent = std::variant<EvStatus, EvLog, EvConfirm, EvConfirmDone, EvTerms, EvConfig, EvNotify>;

inline constexpr std::size_t EVENT_CAPACITY = 512;

// Compact JSON with keys in record order; the first key is always "type".
std::string hand_event_json(const HandEvent& ev);

// The pieces, for callers that embed them elsewhere (the page's state).
std::string status_json(const Status& s);
std::string log_entry_json(const LogEntry& e);
std::string session_json(const SessionSummary& s);

void publish(struct CoreState& core, HandEvent ev);

}  // namespace hand
