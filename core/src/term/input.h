#pragma once
// Typing into a terminal: "term_send" and the owner's keystrokes. Every line end first has the
// line at the cursor checked against the command policy and the risk rules.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/op_error.h"
#include "state/state.h"
#include "term/owner_input_queue.h"
#include "util/json.h"

namespace hand {

struct Terminal;

inline constexpr const char* MSG_INPUT_DROPPED_PAUSED = "(已暂停,输入被丢弃)";

// The pause, then line by line: write the line's text, wait for its echo, check the line at
// the cursor, then write the line end or cancel the line with Ctrl+C. `by` is "owner" or
// "agent".
asio::awaitable<std::optional<OpError>> send_terminal_input(Core core, std::shared_ptr<Terminal> term,
                                                            std::string bytes, std::string by);

// Writes on the blocking pool, within the terminal's write deadline.
asio::awaitable<std::optional<OpError>> write_terminal_blocking(std::shared_ptr<Terminal> term, std::string bytes);

// The owner's keystrokes, one chunk at a time in arrival order, until the queue is closed.
asio::awaitable<void> owner_input_loop(Core core, std::shared_ptr<Terminal> term, TerminalInputReceiver rx);

// A kind 3 payload: queued for the terminal's input task while it has one, else dropped.
void queue_owner_input(Terminal& term, std::string_view payload);

// "term_send": the typed bytes, then the answer once the output settled.
asio::awaitable<Outcome<Json>> term_send(Core core, std::string by, Json args);

// The reason shown with a line to confirm: who asks, then why.
std::string terminal_line_reason(const std::string& by, const std::string& why);

}  // namespace hand
