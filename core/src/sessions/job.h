#pragma once
// One command started by "run", in the foreground or background.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/wake_signal.h"
#include "sessions/process.h"
#include "sessions/watch_frames.h"
#include "state/session_summary.h"

namespace hand {

struct JobOutcome {
  enum class State { running, done, failed };
  State state = State::running;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
  bool stopped = false;
  bool timed_out = false;
  std::optional<std::string> error;  // the failure's text (State::failed)
};

// The raw bytes of one output stream: its beginning and its end, the middle dropped.
struct StreamCapture {
  std::string head;  // the first CAPTURE_HEAD_BYTES
  std::string tail;  // what followed, cut back to its last CAPTURE_TAIL_KEEP_BYTES when it grows too long
  std::uint64_t total = 0;
};

// The last bytes of a growing text in a ring: a bounded append overwrites the oldest bytes, so
// each byte is written once and the storage never grows past the bound it was given.
class BoundedText {
 public:
  static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buf_.size(); }
  // Appends s and keeps only the last `keep` bytes; true when bytes were dropped.
  bool append(std::string_view s, std::size_t keep = unbounded);
  // Drops the first n bytes.
  void drop_front(std::size_t n);
  char front() const { return buf_[start_]; }
  // The whole text, in order.
  std::string str() const;
  void append_to(std::string& out) const;
  // Takes the whole text out and gives the storage back.
  std::string take();
  // Storage of exactly the text's size.
  void shrink();

 private:
  void regrow(std::size_t capacity);
  std::string buf_;  // ring storage, all of it in use
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

struct Job {
  std::string key;  // "{sid}-{at}"
  std::uint32_t sid = 0;
  std::string command;
  std::string cwd;
  std::string by;
  bool background = false;
  std::uint64_t at = 0;  // Unix ms at start
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::uint64_t timeout = 0;  // seconds; 0 none
  std::uint32_t pid = 0;
  std::atomic<bool> watched{false};
  std::atomic<bool> report_suppressed{false};
  std::atomic<bool> new_output_truncated{false};

  mutable std::mutex screen_mu;
  BoundedText screen;  // captured output as a terminal would show it, under screen_mu
  std::uint64_t screen_chunks = 0;  // pieces appended to `screen`, under screen_mu

  // Snapshots and live frames leave through this, in output order.
  WatchFrames frames;
  // On the job's strand only: a live frame is waiting for room. The other stream's output
  // waits its turn before it joins the screen, so frames leave in the screen's order.
  bool frame_waiting = false;
  WakeSignal frame_turn;

  mutable std::mutex new_output_mu;
  BoundedText new_output;  // plain output not yet returned, under new_output_mu

  mutable std::mutex stdout_mu;
  StreamCapture stdout_capture;
  mutable std::mutex stderr_mu;
  StreamCapture stderr_capture;

  mutable std::mutex outcome_mu;
  JobOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> finished_at;  // under outcome_mu

  // Raised to end the job early; remembered until the exit waiter takes it.
  std::atomic<bool> stop_requested{false};
  WakeSignal stop;
  // Raised once when the outcome is final; not remembered for later waiters.
  WakeSignal done;

  std::shared_ptr<JobProcess> process = std::make_shared<JobProcess>();
};

// Raises the job's stop signal.
void request_stop(Job& job);

inline constexpr std::chrono::seconds SESSION_RETENTION{600};

// The record of background commands not yet reported, in the data folder.
inline constexpr const char* JOBS_RUNNING_FILE = "jobs-running.json";

bool job_is_running(const Job& job);
SessionSummary job_summary(const Job& job);
// Drops jobs that ended 600 s ago or more, then the summaries of the rest by sid.
std::vector<SessionSummary> job_summaries(std::mutex& jobs_mu, std::map<std::uint32_t, std::shared_ptr<Job>>& jobs);

// A full redraw of the job's output for a viewer that starts now; `holds`, when given, gets
// the number of the last piece of output it shows.
std::string job_screen_snapshot(const Job& job, std::uint64_t* holds = nullptr);
// Queues that redraw for the watcher with the try send, in order with the live frames.
bool send_job_snapshot(Job& job, const OutboundSender& sender);

// The first line of a command: text before the first "\n", without one "\r" before it.
std::string first_line(const std::string& command);

}  // namespace hand
