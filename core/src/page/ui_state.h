#pragma once
// The settings page's snapshot of the whole agent, and its view of the settings (never the
// login token or the identifiers).
#include "state/state.h"
#include "util/json.h"

namespace hand {

Json ui_config_json(const Config& c);

// Settings, status, activity log (newest first), sessions, version, os. Each lock is taken
// only for its own copy, one after the other.
Json build_ui_state(CoreState& core);

}  // namespace hand
