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
    if (std::holds_alternative<EvConfirm>(ev)) {
      run_on_main([] {
        show_main_window();
        if (shell().main_window) gtk_window_set_urgency_hint(shell().main_window, TRUE);
      });
    } else if (std::holds_alternative<EvStatus>(ev) || std::holds_alternative<EvConfig>(ev)) {
      run_on_main(refresh_tray);
    } else if (const auto* n = std::get_if<EvNotify>(&ev)) {
      run_on_main([t = n->title, b = n->body, l = n->link] { show_notification(t, b, l); });
    }
    run_on_main([text = hand_event_json(ev)] { emit_hand_event(text); });
  }
}

}  // namespace hand
