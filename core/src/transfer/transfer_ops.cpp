#include "transfer/transfer_ops.h"

#include "state/op_result.h"

namespace hand {

namespace {

OpError unserved_transfer(const std::string& op) { return OpError{"不支持的操作:" + op, "bad_request"}; }

OpError already_replied(OpError e) { return OpError{std::move(e.message), "_replied"}; }

}  // namespace

// Transfers are not served yet: the call is refused, and the refusal is what gets logged.
asio::awaitable<Outcome<Json>> run_transfer(std::string op, std::string, Json, Core, OutboundSender sender,
                                            std::uint32_t id) {
  OpError refusal = unserved_transfer(op);
  OutboundMessage reply = text_message(op_failure_message(id, refusal));
  co_await sender.send(std::move(reply));
  co_return already_replied(std::move(refusal));
}

}  // namespace hand
