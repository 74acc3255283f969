#include "term/terminal_hooks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/outbound.h"
#include "term/input.h"
#include "term/owner_input_queue.h"

namespace hand {

void forward_terminal_output(CoreState& core, Terminal& term, std::string_view raw, std::uint64_t n) {
  if (!term.watched.load() || core.paused.load()) return;
  std::optional<OutboundSender> sender = outbound_sender(core);
  if (!sender) return;
  if (!term.frames.send_live_blocking(*sender, n, binary_frame(2, term.sid, raw))) term.watched.store(false);
}

void start_owner_input(const Core& core, const std::shared_ptr<Terminal>& term, const Executor& ex) {
  auto [tx, rx] = make_owner_input_queue(ex);
  {
    std::lock_guard lock(term->input_mu);
    term->input = std::move(tx);
  }
  asio::co_spawn(ex, owner_input_loop(core, term, std::move(rx)), asio::detached);
}

}  // namespace hand
