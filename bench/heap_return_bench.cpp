// Memory the core gives back after a busy stretch: the agent online over wss with the fake
// server of the tests, under a mixed load for a few minutes (foreground and background commands
// printing megabytes, terminals printing, pulls and pushes of 1 to 50 MiB, a reconnect every
// few rounds), then idle. Prints the resident set idle before the load, its peak, and idle
// after the load, with the goal (after <= 2 x before + 16 MiB).
//
//   heap_return_bench [load seconds (default 180)] [idle seconds (default 60)] [rounds per pair of commands (default 1)]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "net/outbound.h"
#include "support/temp_folder.h"
#include "support/wss_agent.h"
#include "util/json.h"
#if __has_include("runtime/heap.h")
#include "runtime/heap.h"
#define HEAP_BENCH_TUNED 1
#endif

namespace {

using namespace hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t HEAP_BENCH_MIB = 1u << 20;

double heap_bench_status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10) / 1024.0;
  }
  return -1;
}

// What the server hears, by call id: results, ends of pulls, dones of pushes, flow signals.
struct HeapBenchSide {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, bool> results;  // id -> ok
  std::map<std::uint64_t, std::uint32_t> sids;
  std::set<std::uint64_t> ended;
  std::map<std::uint64_t, bool> done;
  std::set<std::uint64_t> paused;
  std::string last_failure;
  std::size_t hellos = 0;

  void seen(test::ReceivedMessage::Kind kind, std::string_view bytes) {
    if (kind == test::ReceivedMessage::Kind::binary) return;
    const Json j = Json::parse(bytes, nullptr, false);
    if (!j.is_object()) return;
    const std::string t = j.value("t", "");
    const std::uint64_t id = j.value("id", std::uint64_t{0});
    std::lock_guard lock(mu);
    if (t == "result") {
      results[id] = j.value("ok", false);
      if (!results[id]) last_failure = std::string(bytes.substr(0, 300));
      if (j.contains("data") && j["data"].is_object() && j["data"].contains("sid")) sids[id] = j["data"]["sid"].get<std::uint32_t>();
    } else if (t == "end") {
      ended.insert(id);
    } else if (t == "done") {
      done[id] = j.value("ok", false);
    } else if (t == "hello") {
      ++hellos;
    } else if (t == "pause") {
      paused.insert(id);
    } else if (t == "resume") {
      paused.erase(id);
    } else {
      return;
    }
    cv.notify_all();
  }

  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

std::string heap_bench_frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  std::string f(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((id >> shift) & 0xff));
  f.append(payload);
  return f;
}

class HeapBenchLoad {
 public:
  HeapBenchLoad(test::WssAgent& agent, HeapBenchSide& side, std::filesystem::path dir)
      : agent_(agent), side_(side), dir_(std::move(dir)) {}

  // Sends a call; its result's ok, or false when none came.
  bool call(const std::string& op, Json args, std::uint64_t* id_out = nullptr) {
    const std::uint64_t id = ++next_id_;
    if (std::getenv("HEAP_BENCH_TRACE")) std::fprintf(stderr, "call %s\n", op.c_str());
    if (id_out) *id_out = id;
    agent_.conn->send_json(Json{{"t", "call"}, {"id", id}, {"op", op}, {"args", std::move(args)}});
    if (!side_.wait([&] { return side_.results.count(id) > 0; })) return false;
    std::lock_guard lock(side_.mu);
    return side_.results[id];
  }

  // Commands only every `command_every` rounds: each ended command stays listed with its
  // captured output for the 600 s of retention.
  void round(int i, int command_every) {
    static const std::size_t sizes[] = {1, 8, 50, 3, 20};
    const std::string lines = "yes 'build output line: compiling module, linking, 0123456789 abcdefghij' | head -c ";
    if (i % command_every == 0) {
      check(call("run", Json{{"command", lines + "3000000"}, {"timeout", 0}}), "run");
      check(call("run", Json{{"command", lines + "20000000"}, {"background", true}, {"timeout", 0}}), "background run");
    }
    std::uint64_t id = 0;
    if (check(call("term_open", Json{{"cols", 120}, {"rows", 40}}, &id), "term_open")) {
      std::uint32_t sid = 0;
      {
        std::lock_guard lock(side_.mu);
        sid = side_.sids[id];
      }
      agent_.conn->send_binary(heap_bench_frame(3, sid, "seq 1 200000; ls -la /usr/lib | head -300\r"));
      std::this_thread::sleep_for(1500ms);
      check(call("term_close", Json{{"sid", sid}}), "term_close");
    }
    const std::size_t pull_mib = sizes[i % 5];
    const auto file = dir_ / ("pull-" + std::to_string(pull_mib) + ".bin");
    if (!std::filesystem::exists(file)) {
      // Written a mebibyte at a time: the bench's own buffers stay out of the figures.
      std::ofstream out(file, std::ios::binary);
      const std::string piece(HEAP_BENCH_MIB, 'd');
      for (std::size_t k = 0; k < pull_mib; ++k) out << piece;
    }
    if (check(call("pull", Json{{"path", file.string()}}, &id), "pull")) {
      check(side_.wait([&] { return side_.ended.count(id) > 0; }), "pull end");
    }
    push(sizes[(i + 2) % 5] * HEAP_BENCH_MIB, dir_ / ("push-" + std::to_string(i) + ".bin"));
  }

  std::size_t failures() const { return failures_; }

 private:
  bool check(bool ok, const char* what) {
    if (!ok) {
      ++failures_;
      std::lock_guard lock(side_.mu);
      std::fprintf(stderr, "%s failed (%s)\n", what, side_.last_failure.c_str());
    }
    return ok;
  }

  void push(std::size_t bytes, const std::filesystem::path& dest) {
    std::uint64_t id = 0;
    if (!check(call("push", Json{{"path", dest.string()}, {"overwrite", true}}, &id), "push")) return;
    const std::string chunk(256 * 1024, 'u');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      side_.wait([&] { return side_.paused.count(id) == 0; });
      agent_.conn->send_binary(heap_bench_frame(1, static_cast<std::uint32_t>(id), chunk));
    }
    agent_.conn->send_json(Json{{"t", "end"}, {"id", id}});
    check(side_.wait([&] { return side_.done.count(id) > 0; }), "push done");
    std::filesystem::remove(dest);
  }

  test::WssAgent& agent_;
  HeapBenchSide& side_;
  std::filesystem::path dir_;
  std::uint64_t next_id_ = 0;
  std::size_t failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef HEAP_BENCH_TUNED
  tune_heap();
#endif
  const int load_s = argc > 1 ? std::atoi(argv[1]) : 180;
  const int idle_s = argc > 2 ? std::atoi(argv[2]) : 60;
  const int command_every = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  auto side = std::make_shared<HeapBenchSide>();
  test::FakeTunnelServer::Options options;
  options.keep_binary_data = false;
  options.keep_text_data = false;
  options.on_message = [side](test::ReceivedMessage::Kind k, std::string_view b) { side->seen(k, b); };
  test::WssAgent agent(std::move(options));
#ifdef HEAP_BENCH_TUNED
  start_heap_return(agent.env.rt.executor());
#endif
  if (!agent.start()) return 1;
  std::this_thread::sleep_for(5s);
  const double before = heap_bench_status_mib("VmRSS:");

  // Outside the agent's data folder, which the agent keeps to itself.
  test::TempFolder files("heap_return_load");
  HeapBenchLoad load(agent, *side, std::filesystem::canonical(files.path()));
  const auto until = Clock::now() + std::chrono::seconds(load_s);
  std::size_t connection = 0;
  int rounds = 0;
  while (Clock::now() < until) {
    load.round(rounds++, command_every);
    if (rounds % 3 == 0) {
      // A reconnect: the session ends and a new one starts.
      agent.stop();
      agent.session = test::spawn(agent.env.rt, on_own_strand(run_tunnel_session(agent.env.core, agent.url, test::TEST_TOKEN)));
      agent.conn = agent.server.wait_for_connection(++connection);
      const bool greeted = side->wait([&] { return side->hellos > connection; }, 30s);
      if (!agent.conn || !greeted || !test::eventually([&] {
            return std::holds_alternative<StatusOnline>(status_snapshot(*agent.env.core)) &&
                   outbound_sender(*agent.env.core).has_value();
          })) {
        std::fprintf(stderr, "no reconnect\n");
        return 1;
      }
    }
  }
  const double peak = heap_bench_status_mib("VmHWM:");
  const double loaded = heap_bench_status_mib("VmRSS:");
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const double after = heap_bench_status_mib("VmRSS:");
  const struct mallinfo2 mi = mallinfo2();
  std::printf("%d rounds in %d s, %zu failures, %zu reconnects\n", rounds, load_s, load.failures(), connection);
  std::printf("RSS idle before %.1f MiB, peak %.1f MiB, at the end of the load %.1f MiB, after %d s idle %.1f MiB "
              "(goal <= %.1f MiB); heap in use %.1f MiB, free in the heap %.1f MiB\n",
              before, peak, loaded, idle_s, after, 2 * before + 16, mi.uordblks / 1048576.0, mi.fordblks / 1048576.0);
  std::fflush(stdout);
  agent.stop();
  return 0;
}
