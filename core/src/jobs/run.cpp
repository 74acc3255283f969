#include "jobs/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "access/confirm.h"
#include "runtime/heap.h"
#include "access/risk.h"
#include "jobs/capture.h"
#include "sessions/job.h"
#include "sessions/process.h"
#include "sessions/exit_message.h"
#include "jobs/result.h"
#include "net/outbound.h"
#include "report/device.h"
#include "report/outbox.h"
#include "runtime/blocking_pool.h"
#include "state/atomic_file.h"
#include "state/status_log.h"
#include "vt/escape_remover.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

namespace {


// One output pipe and whether its reader has ended; touched only on the job's strand.
struct JobReader {
  explicit JobReader(const Executor& s, int fd) : pipe(s, fd) {}
  asio::posix::stream_descriptor pipe;
  bool finished = false;
  bool aborted = false;
  WakeSignal finished_signal;
};

// Starts that are past admission but not yet registered: they count as running.
std::atomic<std::size_t> g_starting{0};

std::optional<std::uint64_t> timeout_arg(const Json& args) {
  return non_negative_int(member(args, "timeout"));
}

std::uint64_t time_limit(const Json& args, bool background) {
  const auto given = timeout_arg(args);
  if (background) {
    if (!given) return BACKGROUND_TIMEOUT_DEFAULT_S;
    return std::min(*given, BACKGROUND_TIMEOUT_MAX_S);
  }
  if (!given) return FOREGROUND_TIMEOUT_DEFAULT_S;
  if (*given == 0) return 1;
  return std::min(*given, FOREGROUND_TIMEOUT_MAX_S);
}

Json running_jobs_copy(const CoreState& core) {
  Json copy = Json::object();
  for (const auto& [k, v] : core.running_jobs) copy[k] = v;
  return copy;
}

void remember_running_job(CoreState& core, const Job& job) {
  Json entry{{"at", job.at}, {"command", first_chars(job.command, RUNNING_JOB_COMMAND_MAX_CHARS)}};
  // Still unreaped here, so the pid is ours: with its start time the next start can tell
  // whether a command that outlived a killed agent is still this one.
  if (auto start = process_start_time(static_cast<int>(job.pid))) {
    entry["pid"] = job.pid;
    entry["pid_start"] = *start;
  }
  Json copy;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(core.running_jobs_mu);
    core.running_jobs[job.key] = std::move(entry);
    copy = running_jobs_copy(core);
    n = write_sequence();
  }
  write_json_atomically(core, core.data_dir / JOBS_RUNNING_FILE, copy, n);
}

Json background_reply(const Job& job) {
  Json r = Json::object();
  r["background"] = true;
  r["cwd"] = job.cwd;
  r["job"] = job.key;
  r["sandbox"] = false;
  r["sid"] = job.sid;
  r["status"] = "running";
  r["timeout"] = job.timeout;
  return r;
}

// The two output readers and the exit waiter share the job's strand. While one of them waits
// for room for a live frame, the others wait here before their output joins the screen, so
// the frames leave in the order the screen took their pieces.
asio::awaitable<void> await_frame_turn(Job& job) {
  const auto ex = co_await asio::this_coro::executor;
  while (job.frame_waiting) {
    auto listener = job.frame_turn.listen(ex);
    if (!job.frame_waiting) break;
    co_await listener.wait();
  }
}

// The live frame of the screen's piece `n`, after the frames of the pieces before it.
asio::awaitable<void> send_live_frame(Job& job, const OutboundSender& sender, std::uint64_t n, std::string_view payload) {
  OutboundMessage frame = binary_frame(2, job.sid, payload);
  job.frame_waiting = true;
  co_await job.frames.send_live(sender, n, std::move(frame));
  job.frame_waiting = false;
  job.frame_turn.wake_all();
}

asio::awaitable<void> ingest_job_output(std::string_view chunk, Job& job, Core core, std::string& carry, bool is_stderr) {
  co_await await_frame_turn(job);
  {
    std::lock_guard lock(is_stderr ? job.stderr_mu : job.stdout_mu);
    capture_append(is_stderr ? job.stderr_capture : job.stdout_capture, chunk);
  }
  const std::string text = decode_chunk(carry, chunk);
  if (text.empty()) co_return;
  std::string plain = vt::remove_escapes(text);
  std::erase(plain, '\r');
  append_new_output(job, plain);
  const std::string screen = screen_text(text, is_stderr);
  const std::uint64_t n = append_screen(job, screen);
  if (!job.watched.load() || core->paused.load()) co_return;
  // A failed send (the session ended) is ignored: the watch stays set.
  if (auto sender = outbound_sender(*core)) co_await send_live_frame(job, *sender, n, screen);
}

asio::awaitable<void> read_job_output(std::shared_ptr<Job> job, Core core, std::shared_ptr<JobReader> reader,
                                      bool is_stderr) {
  try {
    std::vector<char> buf(OUTPUT_READ_BYTES);
    std::string carry;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await reader->pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (reader->aborted || n == 0) break;
      co_await ingest_job_output(std::string_view(buf.data(), n), *job, core, carry, is_stderr);
      if (reader->aborted || ec) break;
    }
  } catch (...) {
    // A reader ends quietly; the job's end is the exit waiter's to decide.
  }
  reader->finished = true;
  reader->finished_signal.wake_all();
}

asio::awaitable<void> read_job_stdout(std::shared_ptr<Job> job, Core core, std::shared_ptr<JobReader> reader) {
  co_await read_job_output(std::move(job), std::move(core), std::move(reader), false);
}

asio::awaitable<void> read_job_stderr(std::shared_ptr<Job> job, Core core, std::shared_ptr<JobReader> reader) {
  co_await read_job_output(std::move(job), std::move(core), std::move(reader), true);
}

// Failures are built outside the coroutines: GCC 12 miscompiles aggregate temporaries inside one.
OpError failure(std::string message, const char* code) { return OpError{std::move(message), code}; }

enum class ExitEvent { exited, timed_out, stopped };

// Which of the exit waiter's events came first; set by plain handlers on the job's strand.
struct ExitRace {
  bool exited = false;
  bool timed_out = false;
};

// The first of: the process exits, the time limit passes, the stop signal. The two waits are
// plain handlers on the job's strand that wake the stop signal, so one wait covers all three.
asio::awaitable<ExitEvent> first_exit_event(std::shared_ptr<Job> job, asio::posix::stream_descriptor& pidfd) {
  const auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<ExitRace>();
  asio::steady_timer timer(ex);
  if (job->timeout > 0) {
    timer.expires_at(job->started + std::chrono::seconds(job->timeout));
    timer.async_wait([job, race](const boost::system::error_code& ec) {
      if (!ec) race->timed_out = true;
      job->stop.wake_all();
    });
  }
  pidfd.async_wait(asio::posix::stream_descriptor::wait_read, [job, race](const boost::system::error_code& ec) {
    if (!ec) race->exited = true;
    job->stop.wake_all();
  });
  ExitEvent ev;
  for (;;) {
    // Armed before the look; the handlers wake the stop signal too, which only ends this wait.
    auto listener = job->stop.listen(ex);
    if (job->stop_requested.load()) {
      ev = ExitEvent::stopped;
      break;
    }
    if (race->exited) {
      ev = ExitEvent::exited;
      break;
    }
    if (race->timed_out) {
      ev = ExitEvent::timed_out;
      break;
    }
    co_await listener.wait();
  }
  timer.cancel();
  pidfd.cancel();
  co_return ev;
}

// Waits until the process has been reaped; its exit code, none when waiting failed.
asio::awaitable<std::optional<int>> reap_process(Job& job, asio::posix::stream_descriptor& pidfd) {
  for (;;) {
    bool failed = false;
    if (auto code = try_reap(*job.process, failed)) co_return code;
    if (failed) co_return std::nullopt;
    {
      std::lock_guard lock(job.process->mu);
      if (job.process->reaped) co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_await sleep_for(std::chrono::milliseconds(10));
  }
}

asio::awaitable<void> join_reader(std::shared_ptr<JobReader> reader) {
  if (reader->finished) co_return;
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, scaled(READER_JOIN_TIMEOUT));
  timer.async_wait([reader](const boost::system::error_code& ec) {
    if (!ec && !reader->finished) {
      // A left-over process holds the pipe open: later output of this stream is lost.
      reader->aborted = true;
      boost::system::error_code ignored;
      reader->pipe.close(ignored);
    }
    reader->finished_signal.wake_all();
  });
  for (;;) {
    auto listener = reader->finished_signal.listen(ex);
    if (reader->finished || reader->aborted) break;
    co_await listener.wait();
  }
  timer.cancel();
}

asio::awaitable<void> wait_job_exit(std::shared_ptr<Job> job, Core core, int pidfd_copy, std::shared_ptr<JobReader> out,
                                    std::shared_ptr<JobReader> err) {
  try {
    const auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pidfd(ex);
    if (pidfd_copy >= 0) pidfd.assign(pidfd_copy);
    const ExitEvent ev = co_await first_exit_event(job, pidfd);
    if (ev != ExitEvent::exited) {
      auto kill = [process = job->process] { kill_process_tree(*process); };
      co_await run_blocking(std::move(kill));
    }
    const std::optional<int> code = co_await reap_process(*job, pidfd);
    co_await join_reader(out);
    co_await join_reader(err);

    JobOutcome o;
    o.state = JobOutcome::State::done;
    o.exit_code = code;
    o.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job->started).count());
    o.timed_out = ev == ExitEvent::timed_out;
    o.stopped = ev == ExitEvent::stopped;
    const std::string footer = job_footer(o);
    co_await await_frame_turn(*job);
    // The footer is never cut: it comes once, after the last output.
    const std::uint64_t footer_n = append_screen(*job, footer, BoundedText::unbounded);
    settle_job_output(*job);
    {
      std::lock_guard lock(job->outcome_mu);
      job->outcome = o;
      job->finished_at = std::chrono::steady_clock::now();
    }
    if (job->watched.load()) {
      if (auto sender = outbound_sender(*core)) {
        co_await send_live_frame(*job, *sender, footer_n, footer);
        OutboundMessage exit = text_message(term_exit_message(job->sid, code));
        co_await sender->send(std::move(exit));
      }
    }
    job->done.wake_all();
    const bool ok = !o.timed_out && !o.stopped && code == 0;
    log_activity(*core, job->by, job->background ? "后台命令结束" : "命令结束", job->command, ok, std::nullopt);
    if (job->background && !job->report_suppressed.load()) {
      record_job_done(*core, job_done_payload(*job));
      forget_running_job(*core, job->key);
    }
    publish_sessions(*core);
    give_back_heap();
  } catch (...) {
    // Nothing may escape a detached task.
  }
}

Outcome<std::string> checked_command(const Json& args) {
  const auto given = string_member(args, "command");
  std::string command = given ? trim_unicode_ws(*given) : std::string();
  if (command.empty()) return OpError{"缺少 command", "bad_request"};
  if (command.size() > RUN_COMMAND_MAX_BYTES) return OpError{"命令太长", "bad_request"};
  return command;
}

std::optional<OpError> admit(CoreState& core) {
  std::lock_guard lock(core.jobs_mu);
  std::size_t running = g_starting.load();
  for (const auto& [sid, job] : core.jobs) running += job_is_running(*job) ? 1 : 0;
  if (running >= MAX_RUNNING_JOBS) {
    return OpError{"已经有 " + std::to_string(MAX_RUNNING_JOBS) + " 条命令在跑了,先等它们结束或停掉一些", "bad_request"};
  }
  ++g_starting;
  return std::nullopt;
}

// The command policy; none when the run may go ahead.
asio::awaitable<std::optional<OpError>> check_policy(Core core, CommandPolicy policy, std::string by, std::string command,
                                                     std::string cwd) {
  if (policy == CommandPolicy::off) co_return failure(MSG_COMMANDS_OFF, "denied");
  if (policy == CommandPolicy::ask) {
    std::string reason = by == "owner" ? "网页上要执行这条命令,你设置了每条命令都要确认" : "你设置了每条命令都要确认";
    const bool allowed = co_await request_confirmation(core, "run", command, cwd, std::move(reason));
    if (!allowed) co_return failure("用户没有同意执行这条命令", "denied");
    co_return std::nullopt;
  }
  const auto label = classify_risk(command);
  if (!label) co_return std::nullopt;
  const bool allowed = co_await request_confirmation(core, "run", command, cwd, *label);
  if (!allowed) {
    co_return failure("这条命令有风险(" + *label +
                          "),需要用户在「Tembrel助手」里点「允许」,用户没有同意(或者 60 秒内没有回应)。换一种更安全的做法,或者请用户自己执行",
                      "denied");
  }
  co_return std::nullopt;
}

std::shared_ptr<Job> register_job(CoreState& core, const SpawnedCommand& spawned, std::string command, std::string cwd,
                                  std::string by, bool background, std::uint64_t timeout) {
  auto job = std::make_shared<Job>();
  job->command = std::move(command);
  job->cwd = std::move(cwd);
  job->by = std::move(by);
  job->background = background;
  job->timeout = timeout;
  job->pid = static_cast<std::uint32_t>(spawned.pid);
  job->process->pid = spawned.pid;
  job->process->pidfd = spawned.pidfd;
  job->sid = core.next_sid.fetch_add(1) + 1;
  job->at = now_ms();
  job->started = std::chrono::steady_clock::now();
  job->key = std::to_string(job->sid) + "-" + std::to_string(job->at);
  std::lock_guard lock(core.jobs_mu);
  --g_starting;
  core.jobs[job->sid] = job;
  return job;
}

// Outside any coroutine: GCC 12 mishandles the executor temporaries of these spawns inside one.
void start_job_tasks(const Executor& ex, const std::shared_ptr<Job>& job, const Core& core, const SpawnedCommand& s) {
  // A strand of the runtime itself, not of the caller's (the call's), so that the command's
  // readers queue behind no other work.
  const Executor strand = asio::make_strand(runtime_executor(ex));
  auto out = std::make_shared<JobReader>(strand, s.out_fd);
  auto err = std::make_shared<JobReader>(strand, s.err_fd);
  const int pidfd_copy = ::fcntl(s.pidfd, F_DUPFD_CLOEXEC, 3);
  asio::co_spawn(strand, read_job_stdout(job, core, out), asio::detached);
  asio::co_spawn(strand, read_job_stderr(job, core, err), asio::detached);
  asio::co_spawn(strand, wait_job_exit(job, core, pidfd_copy, out, err), asio::detached);
}

}  // namespace

void forget_running_job(CoreState& core, const std::string& key) {
  Json copy;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(core.running_jobs_mu);
    if (core.running_jobs.erase(key) == 0) return;
    copy = running_jobs_copy(core);
    n = write_sequence();
  }
  write_json_atomically(core, core.data_dir / JOBS_RUNNING_FILE, copy, n);
}

asio::awaitable<Outcome<Json>> run_command(OpSlot slot, std::string by, Core core, AccessScope scope, Json args) {
  if (!args.is_object()) args = Json::object();
  Outcome<std::string> command = checked_command(args);
  if (auto* e = std::get_if<OpError>(&command)) co_return *e;
  const Config config = config_snapshot(*core);

  std::optional<std::string> cwd_arg = string_member(args, "cwd");
  if (cwd_arg && trim_unicode_ws(*cwd_arg).empty()) cwd_arg.reset();
  Outcome<std::filesystem::path> dir = resolve_work_dir(scope, cwd_arg);
  if (auto* e = std::get_if<OpError>(&dir)) co_return *e;
  const std::filesystem::path& cwd = std::get<std::filesystem::path>(dir);
  std::string cwd_text = lossy_utf8(cwd.native());

  std::string& text = std::get<std::string>(command);
  if (auto refused = co_await check_policy(core, config.commands, by, text, cwd_text)) co_return *refused;

  const Json* bg = member(args, "background");
  const bool background = bg != nullptr && bg->is_boolean() && bg->get<bool>();
  const std::uint64_t timeout = time_limit(args, background);

  if (auto refused = admit(*core)) co_return *refused;
  auto spawned = spawn_shell_command(text, cwd, command_environment());
  if (auto* start_error = std::get_if<std::string>(&spawned)) {
    {
      std::lock_guard lock(core->jobs_mu);
      --g_starting;
    }
    co_return failure("启动命令失败:" + *start_error, "io");
  }
  const SpawnedCommand& s = std::get<SpawnedCommand>(spawned);
  auto job = register_job(*core, s, std::move(text), std::move(cwd_text), by, background, timeout);
  if (background) remember_running_job(*core, *job);

  const auto ex = co_await asio::this_coro::executor;
  start_job_tasks(ex, job, core, s);

  publish_sessions(*core);
  slot.release();
  if (background) co_return background_reply(*job);
  Json result = co_await wait_job_finished(job);
  result["sandbox"] = false;
  co_return result;
}

}  // namespace hand
