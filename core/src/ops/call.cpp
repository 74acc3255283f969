#include "ops/call.h"

#include <mutex>

namespace hand {

namespace {

std::mutex g_hook_mu;
CallTestHook g_hook;

CallTestHook current_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_hook;
}

// Built outside the coroutine: GCC 12 miscompiles aggregate temporaries inside one.
OutboundMessage unsupported_reply(const OpCall& call) {
  return text_message(op_failure_message(call.id, OpError{"不支持的操作:" + call.op, "bad_request"}));
}

}  // namespace

void set_call_test_hook(CallTestHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

Json op_failure_message(std::uint32_t id, const OpError& error) {
  return Json::object({{"code", error.code}, {"error", error.message}, {"id", id}, {"ok", false}, {"t", "result"}});
}

asio::awaitable<void> handle_call(OpCall call, Core core, OutboundSender sender, OpSlot slot) {
  try {
    if (CallTestHook hook = current_hook()) {
      auto task = hook(std::move(call), std::move(core), std::move(sender), std::move(slot));
      co_await std::move(task);
      co_return;
    }
    // No operation is served yet: every call is refused as unknown. The routing to the
    // executor and the transfers, and the activity-log entry, replace this body.
    // The slot is given back only once the reply is on the queue: "busy" bounds the
    // replies waiting for room.
    OutboundMessage reply = unsupported_reply(call);
    co_await sender.send(std::move(reply));
    slot.release();
  } catch (...) {
    // Nothing may escape a detached task; the slot goes back with the frame.
  }
}

}  // namespace hand
