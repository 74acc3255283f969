#pragma once
// The WebSocket address of the tunnel, built from the server setting.
#include <string>
#include <string_view>

namespace hand {

inline constexpr const char* TUNNEL_PATH = "/api/hand/tunnel";

struct TunnelUrl {
  std::string url;    // the ws:// or wss:// address when `error` is empty
  std::string error;  // why the server setting cannot be used
};

// https → wss, http → ws (http only for a loopback host), the path replaced by the tunnel's.
TunnelUrl build_tunnel_url(std::string_view server);

}  // namespace hand
