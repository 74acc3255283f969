#pragma once
// One interactive pseudo-terminal running the shell.
//
// What input and watching build on (every field below has its own lock or is atomic; hold
// one lock at a time, for one short step; the terminals map's lock may be held while taking
// one of these, never the reverse):
//  - typing: `write_terminal` (term/terminal_io.h) writes bytes into the shell's input under
//    `writer_mu`, with a deadline; blocking, so call it on the blocking pool or a plain thread;
//  - the screen: lock `screen_mu` around every use of `screen` (cursor line, snapshot);
//  - echo waits: `output_seq` (atomic, bumped after `output` and `last_output` changed) and
//    `last_output` under `last_output_mu`;
//  - every chunk of output reaches `forward_terminal_output` (term/terminal_hooks.h) on the
//    reader thread, after the screen and the text took it; that is where watch frames leave;
//  - the owner-input queue: `start_owner_input` (term/terminal_hooks.h) is called once by
//    term_open after registration; store the queue's sending end in `input` (under
//    `input_mu`); the exit handling and term_close reset `input`, which must close the queue;
//  - "term_resize": `resize_terminal` (term/terminal_io.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sessions/watch_frames.h"
#include "state/session_summary.h"
#include "vt/emulator.h"

namespace hand {

struct JobProcess;
// The sending end of a terminal's owner-input queue; defined with the terminal input.
struct TerminalInputSender;

inline constexpr int TERM_DEFAULT_ROWS = 32;
inline constexpr int TERM_DEFAULT_COLS = 120;

struct Terminal {
  explicit Terminal(int rows = TERM_DEFAULT_ROWS, int cols = TERM_DEFAULT_COLS);
  // Closes what is still open; a shell still unreaped is killed with its tree and reaped.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::uint32_t sid = 0;
  std::string title;
  std::string cwd;
  std::string by;
  std::uint64_t at = 0;  // Unix ms at opening

  // The pty master's input side (non-blocking); -1 once closed after the exit.
  std::mutex writer_mu;
  int writer_fd = -1;

  // Answers to the program's queries that wait for the writer; one thread at a time writes
  // them, so a program that floods queries cannot pile up threads.
  std::mutex answers_mu;
  std::string pending_answers;         // under answers_mu
  bool answer_writer_running = false;  // under answers_mu

  // The pty master, kept for resizing; -1 once closed after the exit.
  std::mutex master_mu;
  int master_fd = -1;

  // The shell, leader of its own session with the pty as controlling terminal. Its own
  // mutex is the child lock (reaping, killing).
  std::unique_ptr<JobProcess> child;

  // Wakes the reader when the pty is released after the exit; -1 once the reader ended.
  std::mutex stream_mu;
  int stream_stop_fd = -1;

  mutable std::mutex screen_mu;
  vt::Emulator screen;
  std::uint64_t screen_chunks = 0;  // chunks of output the screen took, under screen_mu

  // Snapshots and live frames leave through this, in output order.
  WatchFrames frames;

  // Plain text of the output not yet read (at most TERMINAL_OUTPUT_MAX_BYTES).
  std::mutex output_mu;
  std::string output;
  std::atomic<bool> output_truncated{false};

  mutable std::mutex last_output_mu;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> output_seq{0};

  std::mutex input_mu;
  std::shared_ptr<TerminalInputSender> input;

  std::atomic<bool> watched{false};
  std::atomic<bool> alive{true};
  std::atomic<bool> exit_handled{false};

  mutable std::mutex exit_mu;
  std::optional<std::int64_t> exit_code;                            // under exit_mu
  std::optional<std::chrono::steady_clock::time_point> exited_at;  // under exit_mu
};

SessionSummary term_summary(const Terminal& term);

// The 11 bytes every screen snapshot starts with: attributes reset, cursor home, clear.
inline constexpr std::string_view SCREEN_RESET_PREFIX{"\x1b[0m\x1b[H\x1b[2J", 11};

// A full redraw of the terminal's current screen for a viewer that starts now; `holds`, when
// given, gets the number of the last chunk of output it shows.
std::string term_screen_snapshot(const Terminal& term, std::uint64_t* holds = nullptr);
// Queues that redraw for the watcher with the try send, in order with the live frames.
bool send_term_snapshot(Terminal& term, const OutboundSender& sender);

}  // namespace hand
