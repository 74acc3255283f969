#pragma once
// The operation executor: the pause gate, one access scope per call, and the dispatch of every
// operation that is not a transfer.
#include <array>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/op_slots.h"
#include "state/op_error.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

// The only operations that run while the settings say paused.
inline constexpr std::array<std::string_view, 4> PAUSE_ALLOWED_OPS{"job", "info", "term_list", "term_close"};

// The "bad_request" failure of an op name that nobody serves.
OpError unsupported_op(std::string_view op);

// Runs one call. `slot` is the caller's: the executor keeps it held (so that it counts until
// the caller has queued the reply) except for "run", which takes it over and gives it back
// once its command has started. `slot` must outlive the awaited call.
asio::awaitable<Outcome<Json>> execute_op(OpSlot& slot, std::string op, std::string by, Core core, Json args);

}  // namespace hand
