#pragma once
// The operation task: one admitted call, from its start by the tunnel to its reply and its
// activity-log entry.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/outbound.h"
#include "runtime/op_slots.h"
#include "state/op_error.h"
#include "state/op_result.h"
#include "state/state.h"
#include "util/json.h"

namespace hand {

// One call as the tunnel admitted it.
struct OpCall {
  std::uint32_t id = 0;
  std::string op;
  std::string by;  // "owner" or "agent"
  Json args;       // {} when the call had none
};

// Successful calls of these write no activity-log entry; failed ones do.
inline constexpr std::array<std::string_view, 5> QUIET_OPS{"ls", "info", "stat", "term_list", "term_read"};

// The op text that the activity log shows for a transfer call; none for other ops.
std::optional<std::string> transfer_log_op(std::string_view op);

// The activity log's line for a call, from its arguments as the call gave them.
std::string call_summary(std::string_view op, const Json& args);

// Runs one call, detached. Sends the reply of an executor call and logs the call. The slot
// counts until the reply is on the session's queue (or dropped because the session ended),
// so that at most 32 replies wait; "run" gives it back once its command has started, and a
// transfer once it has ended and been logged.
asio::awaitable<void> handle_call(OpCall call, Core core, OutboundSender sender, OpSlot slot);

// For tests only: while set, handle_call hands every call to the hook instead of running it,
// so that a test can hold calls (and their slots) open. Set it before the calls arrive and
// clear it (an empty function) once they are done.
using CallTestHook = std::function<asio::awaitable<void>(OpCall, Core, OutboundSender, OpSlot)>;
void set_call_test_hook(CallTestHook hook);

}  // namespace hand
