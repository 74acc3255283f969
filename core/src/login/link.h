#pragma once
// The device-code login: ask the server for a code, show it, open the verification page and
// poll until the user approves or denies this computer. Only the login generation stops a
// login from outside: every cancel, logout and newer login advances it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/state.h"

namespace hand {

inline constexpr std::uint64_t LOGIN_HTTP_TIMEOUT_S = 20;
inline constexpr std::uint64_t LOGIN_POLL_INTERVAL_S = 2;  // when the server names none
inline constexpr std::uint64_t LOGIN_POLL_INTERVAL_MIN_S = 1;
inline constexpr std::uint64_t LOGIN_POLL_INTERVAL_MAX_S = 10;
inline constexpr std::uint64_t LOGIN_EXPIRES_S = 600;  // when the server names none

// The start answer as the login reads it: every key has its default, the interval its bounds.
struct LoginStart {
  std::string link;
  std::string code;
  std::string url;
  std::uint64_t interval_s = LOGIN_POLL_INTERVAL_S;
  std::uint64_t expires_in_s = LOGIN_EXPIRES_S;
};
LoginStart read_login_start(const Json& answer);

// The whole login. None on success (token stored, status connecting, run loop woken),
// else the text to show. `open_url` gets the verification address once the status shows the
// code; it must return at once.
asio::awaitable<std::optional<std::string>> run_device_login(Core core, std::function<void(std::string)> open_url);

// Stops any running login at its next wake-up and sets the status: connecting when a token
// is stored, else logged out.
void cancel_login(CoreState& core);

}  // namespace hand
