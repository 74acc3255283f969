#include "tunnel/tunnel_url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/tls.h"

namespace hand {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL grammar accepts some forms that an address of a web service cannot have; they are
// refused with the same words a web browser would use.
std::string authority_fault(const boost::urls::url& u) {
  if (u.encoded_host().empty()) return "empty host";
  if (u.has_port()) {
    const std::string_view port = u.port();
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return "invalid port number";
    }
    // "host:abc" leaves "abc" as a path that does not start with "/".
    const std::string_view path = u.encoded_path();
    if (!path.empty() && path.front() != '/') return "invalid port number";
  }
  return {};
}

}  // namespace

TunnelUrl build_tunnel_url(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);

  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) {
    if (boost::urls::parse_relative_ref(server)) return {{}, "relative URL without a base"};
    return {{}, parsed.error().message()};
  }
  boost::urls::url u = *parsed;
  const std::string scheme = lower_ascii(u.scheme());
  if (scheme != "https" && scheme != "http") return {{}, "服务器地址不对:" + scheme};
  if (auto fault = authority_fault(u); !fault.empty()) return {{}, fault};
  // Unencrypted only to this computer itself: a token must never cross a network in clear.
  if (scheme == "http" && !is_loopback_host(std::string(u.encoded_host()))) return {{}, "服务器地址不对:" + scheme};

  const bool secure = scheme == "https";
  try {
    u.set_scheme(secure ? "wss" : "ws");
  } catch (...) {
    return {{}, "服务器地址不对"};
  }
  if (u.has_port() && (u.port().empty() || u.port_number() == (secure ? 443 : 80))) u.remove_port();
  u.set_encoded_path(TUNNEL_PATH);
  return {std::string(u.buffer()), {}};
}

}  // namespace hand
