#include "tunnel/run_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "sessions/job.h"
#include "runtime/heap.h"
#include "sessions/process.h"
#include "report/outbox.h"
#include "settings/settings.h"
#include "state/status_log.h"
#include "sessions/terminal.h"
#include "transfer/chunks.h"
#include "tunnel/session.h"
#include "util/clock.h"

namespace hand {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds STABLE_SESSION_S{61};

// The whole file, or none when it cannot be read (missing, a folder, an I/O error).
std::optional<std::string> read_whole_file(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Json lost_job_event(const std::string& key, const Json& entry) {
  const Json* command = member(entry, "command");
  const std::uint64_t started_at = non_negative_int(member(entry, "at")).value_or(0);
  const std::uint64_t now = now_ms();
  return Json{{"job", key},
              {"command", command != nullptr ? *command : Json(nullptr)},
              {"status", "lost"},
              {"running", false},
              {"background", true},
              {"started_at", started_at},
              {"duration_ms", now > started_at ? now - started_at : 0},
              {"error", LOST_JOB_ERROR}};
}

bool outbox_has_job(CoreState& core, const std::string& key) {
  std::lock_guard lock(core.outbox_mu);
  for (const Json& e : core.outbox) {
    if (auto job = string_member(e, "job"); job && *job == key) return true;
  }
  return false;
}

// A command that outlived an agent killed without its clean-up is ended now, so that the
// report of it as ended is true. An entry without the start time (an older agent's) could
// name a stranger by now, and is left alone.
void end_left_over_command(const Json& entry) {
  if (!entry.is_object()) return;
  const auto pid = non_negative_int(member(entry, "pid"));
  const auto start = non_negative_int(member(entry, "pid_start"));
  if (!pid || !start || *pid > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return;
  kill_recorded_process_tree(static_cast<int>(*pid), *start);
}

void replay_previous_run(CoreState& core) {
  if (auto text = read_whole_file(core.data_dir / PENDING_EVENTS_FILE)) {
    if (auto events = parse_json(*text); events && events->is_array()) {
      std::vector<Json> list(events->begin(), events->end());
      std::lock_guard lock(core.outbox_mu);
      core.outbox = std::move(list);
    }
  }

  const auto running_file = core.data_dir / JOBS_RUNNING_FILE;
  auto text = read_whole_file(running_file);
  if (!text) return;
  if (auto running = parse_json(*text); running && running->is_object()) {
    for (const auto& [key, entry] : running->items()) {
      end_left_over_command(entry);
      if (outbox_has_job(core, key)) continue;
      record_job_done(core, lost_job_event(key, entry));
    }
  }
  std::error_code ec;
  std::filesystem::remove(running_file, ec);
}

// After every session, whatever its end: nothing of it may stay reachable.
void clean_up_after_session(CoreState& core) {
  std::shared_ptr<OutboundSender> old_sender;
  {
    std::lock_guard lock(core.outbound_mu);
    old_sender.swap(core.outbound);
  }
  old_sender.reset();
  {
    std::lock_guard lock(core.terms_mu);
    for (auto& [sid, term] : core.terms) term->watched.store(false);
  }
  {
    std::lock_guard lock(core.jobs_mu);
    for (auto& [sid, job] : core.jobs) job->watched.store(false);
  }
  abort_outbound_transfers(core);
  end_inbound_transfers(core, ChunkMessage::Kind::abort, std::nullopt);
}

}  // namespace

Clock::duration reconnect_delay(std::uint32_t attempt) {
  switch (attempt) {
    case 0:
    case 1:
      return scaled(1s);
    case 2:
      return scaled(2s);
    case 3:
      return scaled(5s);
    case 4:
      return scaled(10s);
    default:
      return scaled(30s);
  }
}

asio::awaitable<void> run_connection_loop(Core core) {
  auto ex = co_await asio::this_coro::executor;
  try {
    if (!core->started.exchange(true)) replay_previous_run(*core);
  } catch (...) {
    // A replay that cannot be done must not keep the agent offline.
  }

  std::uint32_t attempt = 0;
  for (;;) {
    bool broke = false;
    try {
      std::optional<std::string> token;
      std::string server;
      {
        // Listening first: a login that completes after the settings were read still wakes us.
        auto login = core->login_wake.listen(ex);
        {
          std::shared_lock lock(core->config_mu);
          server = core->config.server;
          token = core->config.token;
        }
        if (!token) {
          set_status(*core, StatusLoggedOut{});
          if (!config_snapshot(*core).token) co_await login.wait();
          attempt = 0;
          continue;
        }
      }

      const Status current = status_snapshot(*core);
      if (!(std::holds_alternative<StatusConnecting>(current) && attempt == 0)) {
        set_status(*core, StatusConnecting{attempt, std::nullopt});
      }

      const auto session_start = Clock::now();
      // Each session on a strand of its own: it races awaitables throughout.
      SessionEnd end = co_await on_own_strand(run_tunnel_session(core, server, *token));
      token.reset();
      clean_up_after_session(*core);
      give_back_heap();

      switch (end.kind) {
        case SessionEnd::Kind::restart:
          attempt = 0;
          break;
        case SessionEnd::Kind::failed:
        case SessionEnd::Kind::lost: {
          if (Clock::now() - session_start >= scaled(STABLE_SESSION_S)) {
            attempt = 1;
          } else if (attempt < std::numeric_limits<std::uint32_t>::max()) {
            ++attempt;
          }
          set_status(*core, StatusConnecting{attempt, end.text});
          auto login = core->login_wake.listen(ex);
          (void)co_await login.wait_for(reconnect_delay(attempt));
          break;
        }
        case SessionEnd::Kind::revoked:
          (void)apply_settings_change(*core, [](Config& c) {
            c.token.reset();
            c.device_id.reset();
          });
          log_activity(*core, "system", "revoked", end.text, false, std::nullopt);
          attempt = 0;
          break;
      }
    } catch (...) {
      broke = true;
    }
    // Nothing may end the loop; after a fault, try again after the shortest pause.
    if (broke) co_await sleep_for(reconnect_delay(1));
  }
}

}  // namespace hand
