#pragma once
// The outbox: end reports of background commands (job_done events), kept in memory and in
// "pending-events.json" until the server acknowledges them with "job_ack".
#include <cstddef>
#include <string_view>

#include "util/json.h"

namespace hand {

struct CoreState;
class OutboundSender;

inline constexpr std::size_t OUTBOX_CAPACITY = 200;
inline constexpr const char* PENDING_EVENTS_FILE = "pending-events.json";

// Stores the event under the current device id (replacing an earlier event of the same job),
// rewrites the file and sends it when a session is online.
void record_job_done(CoreState& core, Json event);

// Drops events of another device (rewriting the file when any was dropped), then offers every
// remaining event to the sender without waiting.
void resend_outbox(CoreState& core, const OutboundSender& sender);

// Removes every event of the acknowledged job; rewrites the file only when one was removed.
// Returns whether anything was removed.
bool acknowledge_job(CoreState& core, std::string_view job);

// Replaces the outbox with the given events and rewrites the file (used by logout: empty).
void replace_outbox(CoreState& core, std::vector<Json> events);

// The message that carries an event to the server.
Json job_done_message(const Json& event);

}  // namespace hand
