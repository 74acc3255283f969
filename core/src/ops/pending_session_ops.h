#pragma once
// Stand-ins for the command and terminal operations until their own bodies land beside the
// jobs and terminals: the lists answer from the (empty) maps, everything else is refused.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/perms.h"
#include "runtime/op_slots.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

// "run": gives the slot back at once and refuses.
asio::awaitable<Outcome<Json>> pending_run_command(OpSlot slot, std::string by, Core core, AccessScope scope, Json args);
// "term_list": {"terms": every terminal and command job}.
Outcome<Json> pending_term_list(CoreState& core);
// "job": {"jobs": ...} for the action "list", else refused.
Outcome<Json> pending_job_op(CoreState& core, const Json& args);
// "term_open", "term_send", "term_read", "term_close": refused.
Outcome<Json> pending_term_op(const std::string& op);

}  // namespace hand
