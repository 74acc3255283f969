#include "ops/call.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ops/executor.h"
#include "state/fs_values.h"
#include "state/status_log.h"
#include "transfer/transfer_ops.h"

namespace hand {

namespace {

std::mutex g_hook_mu;
CallTestHook g_hook;

CallTestHook current_hook() {
  std::lock_guard lock(g_hook_mu);
  return g_hook;
}

bool is_quiet(std::string_view op) { return std::find(QUIET_OPS.begin(), QUIET_OPS.end(), op) != QUIET_OPS.end(); }

std::optional<std::string> error_text(const Outcome<Json>& outcome) {
  if (const auto* e = std::get_if<OpError>(&outcome)) return e->message;
  return std::nullopt;
}

asio::awaitable<void> transfer_road(OpCall call, std::string summary, Core core, OutboundSender sender, OpSlot slot) {
  // The slot stays with the transfer until it has ended and been logged.
  Outcome<Json> outcome = co_await run_transfer(call.op, call.by, call.args, core, sender, call.id);
  const bool ok = std::holds_alternative<Json>(outcome);
  log_activity(*core, call.by, *transfer_log_op(call.op), std::move(summary), ok, error_text(outcome));
  slot.release();
}

asio::awaitable<void> executor_road(OpCall call, std::string summary, Core core, OutboundSender sender, OpSlot slot) {
  Outcome<Json> outcome = co_await execute_op(slot, call.op, call.by, core, call.args);
  const bool ok = std::holds_alternative<Json>(outcome);
  std::optional<std::string> error = error_text(outcome);
  OutboundMessage reply = text_message(op_result_message(call.id, std::move(outcome)));
  // Waits for room without a time limit; a closed queue drops the reply.
  co_await sender.send(std::move(reply));
  slot.release();
  if (!(ok && is_quiet(call.op))) log_activity(*core, call.by, call.op, std::move(summary), ok, std::move(error));
}

}  // namespace

void set_call_test_hook(CallTestHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

std::optional<std::string> transfer_log_op(std::string_view op) {
  if (op == "pull" || op == "pull_tar") return "上传到云端";
  if (op == "push" || op == "push_tar") return "从云端接收";
  return std::nullopt;
}

std::string call_summary(std::string_view op, const Json& args) {
  if (op == "run") return arg_text(args, "command");
  if (op == "move") return arg_text(args, "from") + " → " + arg_text(args, "to");
  if (op == "term_send") {
    std::string text = arg_text(args, "text");
    if (!text.empty()) return text;
    // Whatever "keys" holds, as it came.
    const Json* keys = member(args, "keys");
    return keys != nullptr ? to_json_text(*keys) : "null";
  }
  if (op == "term_open" || op == "term_read" || op == "term_close") {
    if (const auto sid = non_negative_int(member(args, "sid"))) return "终端 " + std::to_string(*sid);
    return "终端 " + arg_text(args, "cwd");
  }
  return arg_text(args, "path");
}

asio::awaitable<void> handle_call(OpCall call, Core core, OutboundSender sender, OpSlot slot) {
  try {
    if (CallTestHook hook = current_hook()) {
      auto task = hook(std::move(call), std::move(core), std::move(sender), std::move(slot));
      co_await std::move(task);
      co_return;
    }
    std::string summary = call_summary(call.op, call.args);
    if (transfer_log_op(call.op)) {
      co_await transfer_road(std::move(call), std::move(summary), std::move(core), std::move(sender), std::move(slot));
    } else {
      co_await executor_road(std::move(call), std::move(summary), std::move(core), std::move(sender), std::move(slot));
    }
  } catch (...) {
    // Nothing may escape a detached task; the slot goes back with the frame.
  }
}

}  // namespace hand
