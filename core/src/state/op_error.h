#pragma once
// The failure of an operation, as a value: a user-facing message and a short code.
#include <string>
#include <variant>

namespace hand {

struct OpError {
  std::string message;
  std::string code;
  bool operator==(const OpError&) const = default;
};

// A result or the operation's failure.
template <class T>
using Outcome = std::variant<T, OpError>;

}  // namespace hand
