#pragma once
// The failure of an operation, as a value: a user-facing message and a short code.
#include <string>
#include <utility>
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

// The outcome of a success, made by a call rather than a braced temporary: GCC 12
// miscompiles braced temporaries inside a coroutine body.
template <class T>
Outcome<T> success(T value) {
  return Outcome<T>(std::in_place_index<0>, std::move(value));
}

// The refusal of everything that would act on the computer while the owner has paused.
inline constexpr const char* MSG_PAUSED = "用户在「Tembrel助手」里暂停了,现在不能操作这台电脑";
// The refusal of commands and terminals while the owner has turned commands off.
inline constexpr const char* MSG_COMMANDS_OFF = "用户在「Tembrel助手」里关闭了运行命令";

}  // namespace hand
