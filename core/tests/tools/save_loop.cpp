// Stands in for the agent under kill -9: builds the core state in the given data folder (as
// every start does) and then saves its three files as fast as it can, until it is killed.
// With "start" after the folder it only builds the core state and ends.
#include <cstdint>
#include <string>

#include "state/atomic_file.h"
#include "state/config.h"
#include "state/state.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const std::filesystem::path dir = argv[1];
  hand::Core core = hand::init_core_state(dir);
  if (argc == 3) return std::string(argv[2]) == "start" ? 0 : 2;
  hand::Config config = hand::config_snapshot(*core);
  config.token = "tok-secret-kill-loop";
  for (std::uint64_t i = 0;; ++i) {
    config.device_name = "PC " + std::to_string(i);
    (void)hand::save_config(dir, config);
    const hand::Json events = hand::Json::array({hand::Json{{"job", "j" + std::to_string(i)}, {"status", "done"}}});
    hand::write_json_atomically(*core, dir / "pending-events.json", events, hand::write_sequence());
    const hand::Json running = hand::Json{{"j" + std::to_string(i), hand::Json{{"at", i}}}};
    hand::write_json_atomically(*core, dir / "jobs-running.json", running, hand::write_sequence());
  }
}
