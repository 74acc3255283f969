#pragma once
// The operations "term_open" and "term_read", the quiet wait and the read result.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "state/op_error.h"
#include "state/state.h"
#include "sessions/terminal.h"
#include "util/json.h"

namespace hand {

inline constexpr std::size_t MAX_LIVE_TERMINALS = 8;

// Returns when the shell has exited, or at least 300 ms have passed and no output came for
// 600 ms (with `require_new_output`, also only once `output_seq` differs from `start_seq`),
// or `max_wait` has passed; never before 100 ms.
asio::awaitable<void> wait_terminal_quiet(std::shared_ptr<Terminal> term, std::chrono::steady_clock::duration max_wait,
                                          std::uint64_t start_seq, bool require_new_output);

// The TermReadResult; takes and empties the unread output.
Json term_read_result(Terminal& term);

// "{} 的终端" with "你" for the owner, "Tembrel" for everyone else.
std::string default_terminal_title(const std::string& by);

asio::awaitable<Outcome<Json>> term_open_op(Core core, std::string by, Json args);
asio::awaitable<Outcome<Json>> term_read_op(Core core, Json args);

}  // namespace hand
