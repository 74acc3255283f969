#pragma once
// The life of an open terminal: its reader thread and exit watcher, writing into the shell,
// resizing, the exit handling and the kill.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "state/op_error.h"
#include "state/state.h"
#include "sessions/terminal.h"

namespace hand {

inline constexpr std::size_t PTY_READ_BYTES = 16384;
inline constexpr std::size_t TERMINAL_OUTPUT_MAX_BYTES = 49152;
// Longest time a write into the shell may wait without the pty taking a single byte.
inline constexpr std::chrono::seconds TERMINAL_WRITE_DEADLINE{10};

inline constexpr const char* MSG_TERMINAL_EXITED = "这个终端已经退出了";

// Writes all bytes into the shell's input under `writer_mu`. Blocking (blocking pool or a
// plain thread). Fails with bad_request "这个终端已经退出了" once the terminal has exited, and
// with io "写入终端失败:{}" when a write fails or the pty has taken no byte for
// TERMINAL_WRITE_DEADLINE (bytes already written stay written).
std::optional<OpError> write_terminal(Terminal& term, std::string_view bytes);

// "term_resize": both screens of the emulator, then the pty (while open), get rows x cols
// (clamped to 5..200 by 20..400).
void resize_terminal(Terminal& term, int rows, int cols);

// Runs once per terminal (later calls do nothing): alive cleared, owner input closed, exit
// code and time stored, "term_exit" to the server, sessions list published. Any thread
// except the runtime's.
void terminal_exited(CoreState& core, Terminal& term, std::optional<std::int64_t> code);

// Takes the owner-input sender out of `input` and drops it, which closes the queue.
void close_terminal_input(Terminal& term);

// Kills the shell's whole tree and process group (term_close); the reader and the watcher
// then handle the exit as usual.
void kill_terminal_shell(Terminal& term);

// Starts the reader thread (reading `read_fd`, which it owns from now on) and the exit
// watcher, both detached. False when a thread could not start (the fd is then closed).
bool start_terminal_threads(const Core& core, const std::shared_ptr<Terminal>& term, int read_fd);

}  // namespace hand
