#include "net/address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/tls.h"

namespace hand {

namespace urls = boost::urls;

std::variant<NetTarget, std::string> parse_net_target(std::string_view url, std::string_view secure,
                                                      std::string_view plain) {
  const std::string invalid = "invalid address: " + std::string(url);
  auto parsed = urls::parse_uri(url);
  if (!parsed) return invalid;
  const urls::url_view u = *parsed;

  NetTarget t;
  if (u.scheme_id() == urls::string_to_scheme(secure)) {
    t.tls = true;
  } else if (u.scheme_id() != urls::string_to_scheme(plain)) {
    return "unsupported address scheme \"" + std::string(u.scheme()) + "\"; use " + std::string(secure);
  }

  switch (u.host_type()) {
    case urls::host_type::name:
      t.host = u.host_name();
      break;
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    default:
      return invalid;
  }
  if (t.host.empty()) return invalid;
  for (unsigned char c : t.host) {
    if (c < 0x21 || c == 0x7F) return invalid;
  }

  if (!t.tls && !is_loopback_host(t.host)) {
    return "plain " + std::string(plain) + " is allowed only for a loopback server; use " + std::string(secure);
  }

  if (u.has_port()) {
    const std::string port(u.port());
    if (port.empty() || port.size() > 5 || u.port_number() == 0 || std::stoul(port) > 65535) {
      return "invalid port in address: " + std::string(url);
    }
    t.port = port;
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_target());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

}  // namespace hand
