#pragma once
// Kills a saving process with SIGKILL again and again in one data folder and restarts it, the
// way a user's crashes would, and checks what each kill left behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "state/config.h"
#include "support/temp_folder.h"
#include "util/json.h"

namespace hand::test {

struct KillLoopCounts {
  std::size_t kills = 0;
  std::size_t kills_leaving_temporaries = 0;  // seen before the next start cleaned them up
  std::size_t invalid_files = 0;              // a file that was not whole and valid
};

inline bool is_temporary_name(const std::string& name) { return name.ends_with(".tmp"); }

inline std::size_t count_temporaries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& name : entry_names(dir)) n += is_temporary_name(name);
  return n;
}

// Invalid files among "config.json", "pending-events.json" and "jobs-running.json".
inline std::size_t count_invalid_files(const std::filesystem::path& dir) {
  std::size_t bad = 0;
  if (auto text = read_bytes(dir / "config.json"); text && !parse_config(*text)) ++bad;
  for (const char* name : {"pending-events.json", "jobs-running.json"}) {
    if (auto text = read_bytes(dir / name); text && !parse_json(*text)) ++bad;
  }
  if (std::filesystem::exists(dir / "config.json.bad")) ++bad;
  return bad;
}

// Starts `helper` on `dir`, kills it after a random moment, `kills` times or until `limit`.
inline KillLoopCounts run_kill_loop(const std::string& helper, const std::filesystem::path& dir, std::size_t kills,
                                    std::chrono::steady_clock::duration limit) {
  KillLoopCounts counts;
  std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<int> wait_us(20000, 250000);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (counts.kills < kills && std::chrono::steady_clock::now() < until) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::execl(helper.c_str(), helper.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ++counts.kills;
    if (count_temporaries(dir) > 0) ++counts.kills_leaving_temporaries;
    counts.invalid_files += count_invalid_files(dir);
  }
  return counts;
}

}  // namespace hand::test
