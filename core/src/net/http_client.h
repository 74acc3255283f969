#pragma once
// A small HTTP/1.1 client for JSON requests over TCP or TLS. One request per connection.
// TLS always verifies the chain and the host name; plain http is accepted only for a
// loopback host. Headers and body are capped, so a hostile server cannot exhaust memory.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace hand {

inline constexpr std::size_t HTTP_MAX_BODY_BYTES = 1024 * 1024;
inline constexpr std::size_t HTTP_MAX_HEADER_BYTES = 16 * 1024;

struct HttpAnswer {
  unsigned status = 0;
  // None when the body could not be read in full (too large, cut off, out of time) or came
  // in a coding such as gzip (the request asks for none).
  std::optional<std::string> body;
};

struct HttpOutcome {
  std::optional<HttpAnswer> answer;  // none when no answer came
  std::string error;                 // then: what went wrong, for the user
};

// POSTs `body` as "application/json" to `url` and reads the answer. `limit` covers the whole
// request: resolving, connecting, TLS, writing and reading. Never throws.
boost::asio::awaitable<HttpOutcome> post_json(const std::string& url, const std::string& body,
                                              std::chrono::steady_clock::duration limit);

}  // namespace hand
