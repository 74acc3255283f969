#include "page/assistant_address.h"

#include <boost/url.hpp>

#include "tunnel/link_route.h"

namespace hand {

namespace {

bool is_default_port(const std::string& scheme, std::string_view port) {
  return ((scheme == "http" || scheme == "ws") && port == "80") || ((scheme == "https" || scheme == "wss") && port == "443") ||
         (scheme == "ftp" && port == "21");
}

// Only these schemes give their addresses an origin of scheme, host and port.
bool has_tuple_origin(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the scheme before its ":", or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// What RFC 3986 allows in a path, query or fragment besides a percent escape.
bool rfc3986_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Web views hand over addresses in WHATWG form, which keeps characters that RFC 3986
// refuses. Percent-encoding them after the authority changes no scheme, host or port.
std::string rfc3986_form(std::string_view text) {
  const std::size_t scheme = scheme_length(text);
  if (scheme == 0) return std::string(text);
  std::size_t pos = scheme + 1;
  if (text.substr(pos, 2) == "//") pos = std::min(text.find_first_of("/?#", pos + 2), text.size());
  std::string out(text.substr(0, pos));
  bool fragment = false;
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape = c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    if (rfc3986_char(c) || escape || (c == '#' && !fragment)) {
      fragment = fragment || c == '#';
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    }
  }
  return out;
}

// Scheme and host lower-cased and a default port dropped, as browsers hold an address.
std::optional<boost::urls::url> parse_absolute(const std::string& text) {
  const std::string form = rfc3986_form(text);  // the parse result points into it
  auto r = boost::urls::parse_uri(form);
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
  const std::string scheme = address_scheme(address);
  if (scheme == "blob") {
    const std::string inner = address.substr(scheme.size() + 1);
    const std::string inner_scheme = address_scheme(inner);
    if (inner_scheme != "http" && inner_scheme != "https") return std::nullopt;
    return address_origin(inner);
  }
  if (!has_tuple_origin(scheme)) return std::nullopt;
  auto u = parse_absolute(address);
  if (!u) return std::nullopt;
  return origin_of(*u);
}

std::string address_scheme(const std::string& address) {
  std::string scheme = address.substr(0, scheme_length(address));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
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
