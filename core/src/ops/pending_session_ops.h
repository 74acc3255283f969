#pragma once
// Stand-in for the terminal operations until their own bodies land beside the terminals.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/perms.h"
#include "runtime/op_slots.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

// "term_send": refused.
Outcome<Json> pending_term_op(const std::string& op);

}  // namespace hand
