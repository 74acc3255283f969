#include "term/terminal_hooks.h"

#include "net/outbound.h"

namespace hand {

void forward_terminal_output(CoreState& core, Terminal& term, std::string_view raw) {
  if (!term.watched.load() || core.paused.load()) return;
  std::optional<OutboundSender> sender = outbound_sender(core);
  if (!sender) return;
  if (!sender->blocking_send(binary_frame(2, term.sid, raw)) && sender->closed()) term.watched.store(false);
}

void start_owner_input(const Core&, const std::shared_ptr<Terminal>&) {}

}  // namespace hand
