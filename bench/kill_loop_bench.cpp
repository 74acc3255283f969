// Kills a process that saves "config.json", "pending-events.json" and "jobs-running.json" in
// a loop with SIGKILL, restarts it in the same folder, 1000 times; then starts once more.
// Prints how many kills left a temporary file behind, how many files were ever invalid, and
// how many temporary files are left after the last start (all but the first should be 0).
#include <cstdio>
#include <cstdlib>

#include "state/state.h"
#include "support/kill_loop.h"

int main(int argc, char** argv) {
  const std::size_t kills = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  hand::test::TempFolder dir{"kill_loop_bench"};
  const auto counts = hand::test::run_kill_loop(HAND_SAVE_LOOP, dir.path(), kills, std::chrono::hours(1));
  (void)hand::init_core_state(dir.path());
  std::printf("kills %zu, kills leaving a temporary file %zu, invalid files seen %zu, temporary files left %zu\n",
              counts.kills, counts.kills_leaving_temporaries, counts.invalid_files,
              hand::test::count_temporaries(dir.path()));
  return 0;
}
