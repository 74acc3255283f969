#include "transfer/transfer_control.h"

#include <boost/asio/this_coro.hpp>

#include "transfer/chunk_reader.h"

namespace hand {

std::shared_ptr<TransferControl> register_transfer(CoreState& core, std::uint32_t id) {
  auto control = std::make_shared<TransferControl>();
  std::shared_ptr<TransferControl> replaced;
  {
    std::lock_guard lock(core.transfer_controls_mu);
    auto& slot = core.transfer_controls[id];
    replaced = std::move(slot);
    slot = control;
  }
  // Read after the insertion: a pause that walks the map before it is missed here is seen now.
  if (core.paused.load()) control->aborted.store(true);
  return control;
}

void remove_transfer(CoreState& core, std::uint32_t id, const std::shared_ptr<TransferControl>& control) {
  std::shared_ptr<TransferControl> taken;
  std::lock_guard lock(core.transfer_controls_mu);
  auto it = core.transfer_controls.find(id);
  if (it != core.transfer_controls.end() && it->second == control) {
    taken = std::move(it->second);
    core.transfer_controls.erase(it);
  }
}

asio::awaitable<bool> wait_transfer_resumed(TransferControl& control) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = control.waiters.listen(ex);  // armed before the flags are read
    if (control.aborted.load()) co_return false;
    if (!control.paused.load()) co_return true;
    co_await listener.wait();
  }
}

OpError transfer_abort_error(const CoreState& core) {
  if (core.paused.load()) return OpError{TRANSFER_PAUSED_TEXT, "paused"};
  return OpError{TRANSFER_CANCELLED_TEXT, "_aborted"};
}

}  // namespace hand
