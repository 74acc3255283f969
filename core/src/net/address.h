#pragma once
// Where a client connects: the parts of a server address that the HTTP and WebSocket clients
// need, checked before anything touches the network.
#include <string>
#include <string_view>
#include <variant>

namespace hand {

struct NetTarget {
  bool tls = false;
  std::string host;         // for resolving, SNI and the certificate check (no brackets)
  bool host_is_ip = false;  // IP literals get no SNI and are checked as addresses
  std::string port;
  std::string host_header;  // as written in the address (percent-encoded, brackets kept)
  std::string path;         // path and query, never empty
};

// Parses an address whose scheme is `secure` (over TLS) or `plain`. The plain scheme is
// accepted only for a loopback host, so a token never crosses a network in the clear.
// Returns the target or the reason it is refused.
std::variant<NetTarget, std::string> parse_net_target(std::string_view url, std::string_view secure,
                                                      std::string_view plain);

}  // namespace hand
