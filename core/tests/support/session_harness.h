#pragma once
// A tunnel session without a network: a real core in a temporary folder, a real outbound
// queue whose receiving end the test reads, and a runtime to run the handlers on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "state/state.h"
#include "support/temp_folder.h"
#include "tunnel/dispatch.h"
#include "net/outbound.h"
#include "tunnel/session.h"

namespace hand::test {

// Long enough never to fire on a loaded machine; it only turns a hang into a failure.
inline constexpr std::chrono::seconds HANG_GUARD{60};

class SessionHarness {
 public:
  SessionHarness() : SessionHarness(make_outbound_queue()) {}
  ~SessionHarness() { runtime.shutdown(); }

  // Runs an awaitable on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(runtime.executor(), std::move(aw), asio::use_future);
    if (fut.wait_for(HANG_GUARD) != std::future_status::ready) {
      ADD_FAILURE() << "the handler did not finish";
      if constexpr (!std::is_void_v<T>) return T{};
      else return;
    }
    return fut.get();
  }

  std::optional<SessionEnd> text(std::string_view json) {
    std::string copy(json);
    return run(handle_text_message(session, copy));
  }
  void binary(std::string_view bytes) {
    std::string copy(bytes);
    run(handle_binary_frame(session, copy));
  }

  // The next message on the session's queue (waits for it).
  std::optional<OutboundMessage> next() { return run(rx.recv()); }

  // Everything queued so far: a marker goes in last and the queue is read up to it.
  std::vector<OutboundMessage> drain() {
    const std::string mark = "\x7f" "marker " + std::to_string(++markers_);
    EXPECT_TRUE(session.sender.try_send(OutboundMessage{OutboundMessage::Kind::binary, mark}));
    std::vector<OutboundMessage> out;
    for (;;) {
      auto m = next();
      if (!m) {
        ADD_FAILURE() << "the queue closed before the marker";
        return out;
      }
      if (m->kind == OutboundMessage::Kind::binary && m->data == mark) return out;
      out.push_back(std::move(*m));
    }
  }

  // The texts of drain().
  std::vector<std::string> drain_texts() {
    std::vector<std::string> out;
    for (auto& m : drain()) out.push_back(m.kind == OutboundMessage::Kind::text ? m.data : "<binary>");
    return out;
  }

  TempFolder dir{"session_harness"};
  Runtime runtime{2};
  Core core = init_core_state(dir / "data");
  OutboundReceiver rx;
  TunnelSession session;

 private:
  explicit SessionHarness(std::pair<OutboundSender, OutboundReceiver> q)
      : rx(std::move(q.second)), session{core, std::move(q.first)} {}
  int markers_ = 0;
};

}  // namespace hand::test
