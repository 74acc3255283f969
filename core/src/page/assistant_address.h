#pragma once
// Where the assistant's web application lives, from the configured server address.
#include <optional>
#include <string>

namespace hand {

// The origin as browsers serialise it: scheme "://" host, and ":" port only when it is not
// the scheme's default; a blob address has the origin of the address inside it. None when
// the origin is opaque (no host, or a scheme without hosts of its own such as data:).
// Addresses are read as web views hand them over, with characters left unencoded that
// RFC 3986 refuses (`|`, `{`, a space in a data: address, ...).
std::optional<std::string> address_origin(const std::string& address);

// The scheme in lower case; empty when the text has none.
std::string address_scheme(const std::string& address);

struct AssistantAddress {
  std::string url;     // the server's address with the path "/app" (query kept)
  std::string origin;  // its origin
};

// The in-app address, with the link (when valid and not empty) in the fragment as "open=…";
// else the error text "服务器地址不对:{server}".
struct AssistantAddressResult {
  std::optional<AssistantAddress> address;
  std::string error;
};
AssistantAddressResult assistant_address(const std::string& server, const std::optional<std::string>& link);

// The browser variant: the server text without its trailing slashes, then "/app".
std::string assistant_browser_address(std::string server);

}  // namespace hand
