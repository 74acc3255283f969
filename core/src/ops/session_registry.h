#pragma once
// The commands and terminals as a whole: the operations "job", "term_list" and "term_close",
// and the closing of one session.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "sessions/lookup.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

// "job": list, stop (waits for the end) or read (with an optional wait of up to 120 s).
asio::awaitable<Outcome<Json>> job_op(Core core, Json args);

// "term_list": {"terms": the sessions list}.
Outcome<Json> term_list_op(CoreState& core);

// "term_close": {"stopped": sid} for a job, {"closed": sid} for a terminal.
Outcome<Json> close_session_op(CoreState& core, const Json& args);

// Stops the job or closes the terminal with that sid, then publishes the sessions list.
void close_session(CoreState& core, std::uint32_t sid);

}  // namespace hand
