#pragma once
// The description of this computer sent to the server, and the sessions list.
#include <vector>

#include "state/session_summary.h"
#include "util/json.h"

namespace hand {

struct CoreState;
struct AccessScope;

inline constexpr const char* AGENT_VERSION = "0.1.6";
inline constexpr const char* AGENT_OS = "linux";
inline constexpr const char* AGENT_ARCH = "x86_64";
inline constexpr const char* AGENT_SHELL = "bash";

Json device_info(CoreState& core);
// The same with the scope the caller has made already (an "info" call has one).
Json device_info(CoreState& core, const AccessScope& scope);
// Queues {"t":"info","info":...} without waiting when a session is online.
void send_info(CoreState& core);
std::vector<SessionSummary> list_sessions(CoreState& core);
// Rebuilds the list, publishes it as a terms event and sends "info".
void publish_sessions(CoreState& core);

Json session_summary_json(const SessionSummary& s);

}  // namespace hand
