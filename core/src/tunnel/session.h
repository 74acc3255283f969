#pragma once
// One WebSocket session with the server, from the first connection attempt to its end.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/state.h"
#include "net/outbound.h"

namespace hand {

struct SessionEnd {
  enum class Kind { failed, lost, restart, revoked };
  Kind kind = Kind::failed;
  std::string text;  // the error or message; empty for restart
};

// What the message handlers of a running session work with.
struct TunnelSession {
  Core core;
  OutboundSender sender;
};

asio::awaitable<SessionEnd> run_tunnel_session(Core core, std::string server, std::string token);

}  // namespace hand
