// The shell's one consumer of the core's events: desktop work first, then the page.
#include "shell.h"

namespace hand {

asio::awaitable<void> forward_hand_events(Broadcast<HandEvent>::Receiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    using Kind = Broadcast<HandEvent>::Received::Kind;
    if (got.kind == Kind::closed) co_return;
    if (got.kind != Kind::value || !got.value) continue;  // fell behind: the missed ones are skipped
    const HandEvent& ev = *got.value;
    if (std::holds_alternative<EvStatus>(ev) || std::holds_alternative<EvConfig>(ev)) {
      run_on_main(refresh_tray);
    } else if (const auto* n = std::get_if<EvNotify>(&ev)) {
      run_on_main([t = n->title, b = n->body, l = n->link] { show_notification(t, b, l); });
    }
    // A confirmation brings the settings window forward there.
    run_on_main([ev] { forward_hand_event(ev); });
  }
}

}  // namespace hand
