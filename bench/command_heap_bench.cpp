// The heap a finished command keeps: 20 foreground commands each printing 3 MB on standard
// output, all kept listed afterwards. Prints the live heap (glibc's mallinfo2 uordblks) above
// the figure before the first command, per finished command, after each of them.
//
//   command_heap_bench [commands (default 20)] [bytes per command (default 3000000)]
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "access/perms.h"
#include "jobs/run.h"
#include "runtime/op_slots.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "state/state.h"

namespace {

hand::asio::awaitable<bool> command_heap_run(hand::Core core, std::string command) {
  auto slot = hand::try_take_op_slot();
  if (!slot) co_return false;
  hand::Json args{{"command", std::move(command)}, {"timeout", 0}};
  auto r = co_await hand::run_command(std::move(*slot), "agent", core, hand::access_scope(*core), std::move(args));
  co_return std::holds_alternative<hand::Json>(r) && std::get<hand::Json>(r).value("exit_code", -1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 20;
  const long bytes = argc > 2 ? std::atol(argv[2]) : 3000000;
  const auto dir = std::filesystem::temp_directory_path() / ("command_heap_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "work");
  hand::Core core = hand::init_core_state(dir / "data");
  hand::apply_settings_change(*core, [&](hand::Config& c) { c.roots = {hand::Root{(dir / "work").string(), true}}; });
  hand::Runtime rt(4);
  // Lines of 100 bytes, as a chatty build prints them.
  const std::string command = "yes 'the quick brown fox jumps over the lazy dog, the quick brown fox jumps over the lazy dog 0123' | head -c " +
                              std::to_string(bytes);
  // One command first so that the runtime's own first allocations are not counted.
  (void)hand::asio::co_spawn(rt.executor(), command_heap_run(core, "true"), hand::asio::use_future).get();
  const std::size_t base = mallinfo2().uordblks;
  for (int i = 1; i <= commands; ++i) {
    if (!hand::asio::co_spawn(rt.executor(), command_heap_run(core, command), hand::asio::use_future).get())
      std::fprintf(stderr, "command %d failed\n", i);
    const std::size_t now = mallinfo2().uordblks;
    std::printf("after %2d commands: heap +%.0f KiB, %.0f KiB per finished command\n", i, (now - base) / 1024.0,
                (now - base) / 1024.0 / i);
  }
  std::fflush(stdout);
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
