// The heap a finished command keeps: 20 foreground commands each printing 3 MB on standard
// output, all kept listed afterwards. Prints the live heap above the figure before the first
// command, per finished command, after each of them: glibc's mallinfo2 (uordblks, the main
// arena's chunks, plus hblkhd, the blocks of their own mapping) and malloc_stats' "in use
// bytes" of all arenas.
//
//   command_heap_bench [commands (default 20)] [bytes per command (default 3000000)]
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// malloc_stats' total "in use bytes" (all arenas and mappings); it prints only to stderr.
std::size_t command_heap_in_use() {
  std::fflush(stderr);
  const int saved = ::dup(2);
  std::FILE* out = std::tmpfile();
  ::dup2(::fileno(out), 2);
  malloc_stats();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::rewind(out);
  char line[256];
  std::size_t in_use = 0;
  while (std::fgets(line, sizeof line, out)) {
    const char* at = std::strstr(line, "in use bytes");
    if (at && (at = std::strchr(at, '='))) in_use = std::strtoull(at + 1, nullptr, 10);
  }
  std::fclose(out);
  return in_use;
}

std::size_t command_heap_mallinfo() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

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
  const std::size_t base = command_heap_mallinfo();
  const std::size_t base_all = command_heap_in_use();
  for (int i = 1; i <= commands; ++i) {
    if (!hand::asio::co_spawn(rt.executor(), command_heap_run(core, command), hand::asio::use_future).get())
      std::fprintf(stderr, "command %d failed\n", i);
    const double now = (double)command_heap_mallinfo() - base;
    const double all = (double)command_heap_in_use() - base_all;
    std::printf("after %2d commands: mallinfo2 +%.0f KiB, %.0f KiB per finished command; malloc_stats +%.0f KiB, "
                "%.0f KiB per finished command\n",
                i, now / 1024, now / 1024 / i, all / 1024, all / 1024 / i);
  }
  std::fflush(stdout);
  rt.shutdown();
  std::filesystem::remove_all(dir);
  return 0;
}
