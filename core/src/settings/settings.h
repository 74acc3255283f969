#pragma once
// The settings-change tail: the one road of every change of the settings. The change is made
// under the write lock, repeated roots are collapsed, the pause flag follows the copy, the copy
// is saved, and only a successful save is announced (config event, "info" for the server).
// Tails are serialised, so the pause flag and the saved file always end up agreeing.
#include <functional>
#include <optional>
#include <string>

#include "state/config.h"
#include "transfer/chunks.h"

namespace hand {

struct CoreState;

// Runs the tail with `change`; returns the save error, if any.
std::optional<SaveError> apply_settings_change(CoreState& core, const std::function<void(Config&)>& change);

// The tail with a new device name.
std::optional<SaveError> update_config(CoreState& core, std::string name);

class OutboundSender;

// Fresh screens of every watched terminal, then of every watched command (try-send each).
void resend_watched_term_screens(CoreState& core, const OutboundSender& sender);
void resend_watched_job_screens(CoreState& core, const OutboundSender& sender);

// Marks every outbound transfer aborted and stops every inbound one with the paused reason.
void abort_all_transfers(CoreState& core);

// The two halves: every outbound control aborted and woken (entries stay; each transfer
// removes its own), and every inbound transfer taken out of its map and sent `kind`, its stop
// reason set first when one is given.
void abort_outbound_transfers(CoreState& core);
void end_inbound_transfers(CoreState& core, ChunkMessage::Kind kind, std::optional<std::uint8_t> stop_reason);

}  // namespace hand
