// The agent's capture of a command's output against the command on its own: a command printing
// 1 GiB, run in the background through the agent, side by side with the same command writing to
// /dev/null, and with the same command piped into `cat > /dev/null` (what any reader of a pipe
// costs the command). Prints the medians and the ratios (other time / time through the agent).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "access/perms.h"
#include "ops/session_registry.h"
#include "jobs/result.h"
#include "jobs/run.h"
#include "runtime/op_slots.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* COMMAND = "head -c 1G /dev/zero | tr '\\0' x";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double own_run(const char* sink) {
  const std::string cmd = std::string("/bin/bash -c \"") + COMMAND + sink + "\"";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the plain command failed\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

hand::asio::awaitable<double> agent_run(hand::Core core) {
  auto slot = hand::try_take_op_slot();
  const auto t0 = Clock::now();
  hand::Json args{{"command", COMMAND}, {"background", true}, {"timeout", 0}};
  auto r = co_await hand::run_command(std::move(*slot), "agent", core, hand::access_scope(*core), std::move(args));
  if (!std::holds_alternative<hand::Json>(r)) co_return -1;
  auto job = hand::get_job(*core, std::get<hand::Json>(r)["sid"].get<std::uint32_t>());
  hand::Json end = co_await hand::wait_job_finished(job);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (end["exit_code"] != 0) std::fprintf(stderr, "the command through the agent failed\n");
  co_return s;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("command_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "work");
  hand::Core core = hand::init_core_state(dir / "data");
  hand::apply_settings_change(*core, [&](hand::Config& c) { c.roots = {hand::Root{(dir / "work").string(), true}}; });
  hand::Runtime rt(4);
  std::vector<double> own, piped, agent;
  for (int i = 0; i < 5; ++i) {
    own.push_back(own_run(" > /dev/null"));
    piped.push_back(own_run(" | cat > /dev/null"));
    agent.push_back(hand::asio::co_spawn(rt.executor(), agent_run(core), hand::asio::use_future).get());
  }
  const double o = median(own), p = median(piped), a = median(agent);
  std::printf("1 GiB of output, median of 5: to /dev/null %.2f s, through cat %.2f s, through the agent %.2f s; "
              "ratio to /dev/null %.2f, to cat %.2f\n",
              o, p, a, o / a, p / a);
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
