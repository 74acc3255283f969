#pragma once
// The operation task: one admitted call, from its start by the tunnel to its reply.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/op_error.h"
#include "state/state.h"
#include "runtime/op_slots.h"
#include "net/outbound.h"
#include "util/json.h"

namespace hand {

// One call as the tunnel admitted it.
struct OpCall {
  std::uint32_t id = 0;
  std::string op;
  std::string by;  // "owner" or "agent"
  Json args;       // {} when the call had none
};

// The failure form of a call's reply: {"code","error","id","ok":false,"t":"result"}.
Json op_failure_message(std::uint32_t id, const OpError& error);

// Runs one call, detached; owns the slot (and gives it back) and a clone of the session's sender.
asio::awaitable<void> handle_call(OpCall call, Core core, OutboundSender sender, OpSlot slot);

// For tests only: while set, handle_call hands every call to the hook instead of running it,
// so that a test can hold calls (and their slots) open. Set it before the calls arrive and
// clear it (an empty function) once they are done.
using CallTestHook = std::function<asio::awaitable<void>(OpCall, Core, OutboundSender, OpSlot)>;
void set_call_test_hook(CallTestHook hook);

}  // namespace hand
