// Idle memory of the core alone, as the desktop program runs it without any window: the
// state, the runtime's threads, the run loop waiting logged out, the event forwarder's
// subscription. Prints the resident set after a few seconds of idling.
//
//   core_idle_rss_bench [seconds (default 5)]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/runtime.h"
#include "state/state.h"
#include "tunnel/run_loop.h"

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  hand::Core core = hand::init_core_state();
  core->ui_present.exchange(true);
  hand::Runtime rt(4);
  auto rx = core->events.subscribe();
  boost::asio::co_spawn(rt.executor(), hand::run_connection_loop(core), boost::asio::detached);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("core alone, idle: RSS %.1f MiB\n", rss_kib() / 1024.0);
  std::fflush(stdout);
  std::_Exit(0);
}
