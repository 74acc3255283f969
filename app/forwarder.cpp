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
    if (const auto* c = std::get_if<EvConfirm>(&ev)) {
      run_on_main([id = c->request.id, text = hand_event_json(ev)] { confirmation_pending(id, text); });
    } else if (const auto* d = std::get_if<EvConfirmDone>(&ev)) {
      run_on_main([id = d->id] { confirmation_done(id); });
    } else if (std::holds_alternative<EvStatus>(ev) || std::holds_alternative<EvConfig>(ev)) {
      run_on_main(refresh_tray);
    } else if (const auto* n = std::get_if<EvNotify>(&ev)) {
      run_on_main([t = n->title, b = n->body, l = n->link] { show_notification(t, b, l); });
    }
    run_on_main([text = hand_event_json(ev)] { emit_hand_event(text); });
  }
}

}  // namespace hand
