#include "page/assistant_address.h"

#include <boost/url.hpp>

#include "tunnel/link_route.h"

namespace hand {

namespace {

bool is_default_port(const std::string& scheme, std::string_view port) {
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

// Scheme and host lower-cased and a default port dropped, as browsers hold an address.
std::optional<boost::urls::url> parse_absolute(const std::string& text) {
  auto r = boost::urls::parse_uri(text);
  if (!r || !r->has_authority() || r->encoded_host().empty()) return std::nullopt;
  boost::urls::url u(*r);
  u.normalize_scheme();
  std::string host(u.encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.set_encoded_host(host);
  if (u.has_port() && (u.port().empty() || is_default_port(std::string(u.scheme()), u.port()))) u.remove_port();
  return u;
}

std::string origin_of(const boost::urls::url_view& u) {
  std::string out = std::string(u.scheme()) + "://" + std::string(u.encoded_host());
  if (u.has_port()) out += ":" + std::string(u.port());
  return out;
}

}  // namespace

std::optional<std::string> address_origin(const std::string& address) {
  auto u = parse_absolute(address);
  if (!u) return std::nullopt;
  return origin_of(*u);
}

AssistantAddressResult assistant_address(const std::string& server, const std::optional<std::string>& link) {
  auto u = parse_absolute(server);
  if (!u) return {std::nullopt, "服务器地址不对:" + server};
  u->set_path("/app");
  const std::string origin = origin_of(*u);
  if (link && !link->empty() && is_valid_link_route(*link)) u->set_fragment("open=" + *link);
  return {AssistantAddress{std::string(u->buffer()), origin}, {}};
}

std::string assistant_browser_address(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/app";
}

}  // namespace hand
