// Transfer figures on loopback, printed one per line for bench/transfer_bench.sh:
//   transfer_bench pull FILE         pull over wss through a real tunnel session; pings the agent
//                                    every 20 ms meanwhile and reports the pong latency
//   transfer_bench ping_reads [CALLS]  the pong latency while "read" calls of 1 MiB windows of
//                                    text keep 32 in flight (default 2000 calls), over wss
//   transfer_bench ping_command      the pong latency while a watched command writes 1 GiB
//   transfer_bench push BYTES DEST   push of BYTES into DEST through the agent's inbound road
//                                    (tunnel frame accounting, reader, part file, rename),
//                                    the server side honouring "pause" and "resume"
//   transfer_bench pull_tar DIR      packing DIR into the chunk queue (what pull_tar sends)
//   transfer_bench push_tar ARCHIVE DEST   unpacking a tar.gz file into DEST
// Peak RSS of the process (VmHWM) is printed after each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "access/perms.h"
#include "net/outbound.h"
#include "state/status_log.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/test_ca.h"
#include "support/wss_agent.h"
#include "transfer/pack.h"
#include "transfer/transfer_ops.h"
#include "transfer/unpack.h"
#include "tunnel/inbound.h"
#include "runtime/wake_signal.h"
#include "transfer/chunks.h"
#include "tunnel/session.h"

namespace {

using namespace hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void print_rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) std::printf("peak_rss_kib %s\n", line.substr(6).c_str());
  }
}

// What the server's reader sees, counted as it arrives (the fake server keeps nothing of the
// gigabytes): pongs with their arrival time, results, the end of the run.
struct ServerSide {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pongs = 0;
  Clock::time_point last_pong;
  std::size_t results = 0;
  std::size_t failures = 0;
  std::string last_result;  // the first bytes of the latest result
  bool finished = false;
  Clock::time_point finished_at;
  std::atomic<std::uint64_t> binary_bytes{0};
  std::string finish_type;  // "t" of the message that ends the run

  void seen(test::ReceivedMessage::Kind kind, std::string_view bytes) {
    const auto at = Clock::now();
    if (kind == test::ReceivedMessage::Kind::binary) {
      binary_bytes += bytes.size() >= 5 ? bytes.size() - 5 : 0;
      return;
    }
    std::lock_guard lock(mu);
    if (bytes == R"({"t":"pong"})") {
      ++pongs;
      last_pong = at;
    } else if (bytes.ends_with(R"("t":"result"})")) {
      ++results;
      failures += bytes.starts_with(R"({"code")");
      last_result = std::string(bytes.substr(0, 4096));
    } else if (!finish_type.empty() && bytes.ends_with("\"t\":\"" + finish_type + "\"}")) {
      finished = true;
      finished_at = at;
    }
    cv.notify_all();
  }
};

test::FakeTunnelServer::Options counting_server(const std::shared_ptr<ServerSide>& side) {
  test::FakeTunnelServer::Options options;
  options.keep_binary_data = false;
  options.keep_text_data = false;
  options.on_message = [side](test::ReceivedMessage::Kind k, std::string_view b) { side->seen(k, b); };
  return options;
}

// Pings one at a time, 20 ms apart, until `done`; each pong's delay from its ping.
std::vector<double> sample_pings(test::FakeConnection& conn, ServerSide& side, const std::function<bool()>& done) {
  std::vector<double> latencies;
  while (!done()) {
    std::unique_lock lock(side.mu);
    const std::size_t before = side.pongs;
    lock.unlock();
    const auto ping_at = Clock::now();
    conn.send_json(Json{{"t", "ping"}});
    lock.lock();
    if (!side.cv.wait_for(lock, 60s, [&] { return side.pongs > before; })) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(side.last_pong - ping_at).count());
    side.cv.wait_for(lock, 20ms, [&] { return side.finished; });
  }
  return latencies;
}

void print_pings(const char* what, std::vector<double> latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  std::printf("%s_ping_count %zu\n%s_ping_median_ms %.2f\n%s_ping_p99_ms %.2f\n%s_ping_max_ms %.2f\n", what,
              latencies.size(), what, at(0.5), what, at(0.99), what, latencies.back());
}

bool wait_finished(ServerSide& side, std::chrono::seconds limit) {
  std::unique_lock lock(side.mu);
  return side.cv.wait_for(lock, limit, [&] { return side.finished; });
}

// Pings until the server side has seen the end, then waits for it; none when it never comes.
std::optional<std::vector<double>> pings_until_finished(test::FakeConnection& conn, ServerSide& side) {
  auto latencies = sample_pings(conn, side, [&] {
    std::lock_guard lock(side.mu);
    return side.finished;
  });
  if (!wait_finished(side, 600s)) return std::nullopt;
  return latencies;
}

int pull(const std::string& file) {
  auto side = std::make_shared<ServerSide>();
  side->finish_type = "end";
  test::WssAgent agent(counting_server(side));
  if (!agent.start()) return 1;
  auto& conn = agent.conn;
  const auto start = Clock::now();
  conn->send_json(Json{{"t", "call"}, {"id", 1}, {"op", "pull"}, {"args", {{"path", file}}}});
  auto pinged = pings_until_finished(*conn, *side);
  if (!pinged) {
    std::fprintf(stderr, "no end\n");
    return 1;
  }
  auto& latencies = *pinged;
  const double took = secs(side->finished_at - start);
  const std::uint64_t bytes = side->binary_bytes.load();
  std::printf("pull_bytes %llu\npull_seconds %.3f\npull_mb_s %.1f\n", static_cast<unsigned long long>(bytes), took,
              bytes / 1e6 / took);
  print_pings("pull", std::move(latencies));
  agent.stop();
  print_rss();
  return 0;
}

// A text file of `size` bytes, mixed Chinese and ASCII lines.
std::string write_text_file(const test::TempFolder& dir, std::size_t size) {
  const std::string unit = "日志 line of text, 中文 and ASCII mixed\n";
  std::string data;
  data.reserve(size + unit.size());
  while (data.size() < size) data += unit;
  const auto path = std::filesystem::canonical(dir.path()) / "windows.txt";
  test::write_bytes(path, data);
  return path.string();
}

int ping_reads(std::size_t calls) {
  constexpr std::size_t FILE_BYTES = 64u << 20;
  constexpr std::size_t WINDOW = 1u << 20;
  constexpr std::size_t IN_FLIGHT = 32;
  test::TempFolder dir("ping_reads");
  const std::string file = write_text_file(dir, FILE_BYTES);
  auto side = std::make_shared<ServerSide>();
  test::WssAgent agent(counting_server(side));
  if (!agent.start()) return 1;
  auto& conn = agent.conn;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread caller([&] {
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, FILE_BYTES - WINDOW);
    for (std::size_t sent = 0; sent < calls; ++sent) {
      {
        std::unique_lock lock(side->mu);
        if (!side->cv.wait_for(lock, 60s, [&] { return sent < side->results + IN_FLIGHT; })) break;
      }
      conn->send_json(Json{{"t", "call"},
                           {"id", sent + 1},
                           {"op", "read"},
                           {"args", {{"path", file}, {"offset", pick(rng)}, {"limit", WINDOW}}}});
    }
    std::unique_lock lock(side->mu);
    side->cv.wait_for(lock, 120s, [&] { return side->results >= calls; });
    done = true;
  });
  auto latencies = sample_pings(*conn, *side, [&] { return done.load(); });
  caller.join();
  const double took = secs(Clock::now() - start);
  std::printf("reads_calls %zu\nreads_results %zu\nreads_failed %zu\nreads_calls_per_s %.0f\n", calls, side->results,
              side->failures, calls / took);
  if (side->failures > 0) std::fprintf(stderr, "a failed read: %s\n", side->last_result.substr(0, 300).c_str());
  print_pings("reads", std::move(latencies));
  agent.stop();
  return 0;
}

int ping_command() {
  auto side = std::make_shared<ServerSide>();
  side->finish_type = "term_exit";
  test::WssAgent agent(counting_server(side));
  if (!agent.start()) return 1;
  auto& conn = agent.conn;
  const auto start = Clock::now();
  conn->send_json(Json{{"t", "call"},
                       {"id", 1},
                       {"op", "run"},
                       {"args", {{"command", "head -c 1G /dev/zero | tr '\\0' x"}, {"background", true}, {"timeout", 0}}}});
  std::string reply;
  {
    std::unique_lock lock(side->mu);
    if (!side->cv.wait_for(lock, 30s, [&] { return side->results > 0; })) {
      std::fprintf(stderr, "no reply to run\n");
      return 1;
    }
    reply = side->last_result;
  }
  const auto sid_at = reply.find("\"sid\":");
  if (sid_at == std::string::npos) {
    std::fprintf(stderr, "run failed: %s\n", reply.c_str());
    return 1;
  }
  const std::uint32_t sid = static_cast<std::uint32_t>(std::strtoul(reply.c_str() + sid_at + 6, nullptr, 10));
  conn->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  auto pinged = pings_until_finished(*conn, *side);
  if (!pinged) {
    std::fprintf(stderr, "no term_exit\n");
    return 1;
  }
  auto& latencies = *pinged;
  const double took = secs(side->finished_at - start);
  std::printf("command_frame_bytes %llu\ncommand_seconds %.3f\n",
              static_cast<unsigned long long>(side->binary_bytes.load()), took);
  print_pings("command", std::move(latencies));
  agent.stop();
  return 0;
}

bool throttled(CoreState& core, std::uint32_t id) {
  std::lock_guard lock(core.inbound_transfers_mu);
  auto it = core.inbound_transfers.find(id);
  return it != core.inbound_transfers.end() && it->second && it->second->flow->throttled.load();
}

int push(std::uint64_t total, const std::string& dest) {
  test::AgentEnv env([&](Config& c) { c.mode = Mode::full; });
  auto [tx, rx] = make_outbound_queue();
  TunnelSession session{env.core, tx};
  const auto start = Clock::now();
  auto done = test::spawn(env.rt, run_transfer("push", "agent", Json{{"path", dest}, {"overwrite", true}}, env.core, tx, 1));
  // The agent's messages: readiness, "pause"/"resume", "done".
  auto agent_said = test::spawn(env.rt, [](OutboundReceiver& rx) -> asio::awaitable<std::string> {
    for (;;) {
      auto m = co_await rx.recv();
      if (!m) co_return std::string("closed");
      if (m->data.find("\"done\"") != std::string::npos) co_return m->data;
    }
  }(rx));
  // The server: 256 KiB frames, holding back while the agent has asked for a pause.
  auto server = test::spawn(env.rt, [](CoreState& core, TunnelSession& session, std::uint64_t total) -> asio::awaitable<void> {
    while (!throttled(core, 1)) {
      std::lock_guard lock(core.inbound_transfers_mu);
      if (core.inbound_transfers.count(1)) break;
    }
    const std::string chunk(262144, 'p');
    std::uint64_t sent = 0;
    while (sent < total) {
      while (throttled(core, 1)) co_await sleep_for(200us);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
      co_await handle_transfer_data(session, 1, std::string_view(chunk).substr(0, n));
      sent += n;
    }
    handle_transfer_end(session, 1);
  }(*env.core, session, total));
  server.get();
  const std::string said = agent_said.get();
  done.get();
  const double took = secs(Clock::now() - start);
  std::printf("push_bytes %llu\npush_seconds %.3f\npush_mb_s %.1f\n", static_cast<unsigned long long>(total), took,
              total / 1e6 / took);
  if (said.find("\"ok\":true") == std::string::npos) std::fprintf(stderr, "push failed: %s\n", said.c_str());
  print_rss();
  return 0;
}

int pull_tar(const std::string& dir) {
  Runtime rt{1};
  auto [tx, rx] = make_pack_queue();
  const auto start = Clock::now();
  std::optional<std::string> error;
  std::thread packer([&, tx = std::move(tx)]() mutable { error = pack_tar_gz(dir, "/nonexistent-data-dir", std::move(tx)); });
  auto bytes = test::spawn(rt, [](PackReceiver& rx) -> asio::awaitable<std::uint64_t> {
    std::uint64_t n = 0;
    while (auto c = co_await rx.recv()) n += c->size();
    co_return n;
  }(rx));
  const std::uint64_t n = bytes.get();
  packer.join();
  const double took = secs(Clock::now() - start);
  if (error) std::fprintf(stderr, "packing failed: %s\n", error->c_str());
  std::printf("pull_tar_gz_bytes %llu\npull_tar_seconds %.3f\n", static_cast<unsigned long long>(n), took);
  print_rss();
  return 0;
}

int push_tar(const std::string& archive, const std::string& dest) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  AccessScope scope;
  scope.mode = Mode::full;
  const auto start = Clock::now();
  auto r = unpack_tar_gz(
      [fd](std::span<char> b) -> Outcome<std::size_t> {
        // Pieces of 256 KiB, as frames would bring them.
        const ssize_t n = ::read(fd, b.data(), std::min<std::size_t>(b.size(), 262144));
        if (n < 0) return OpError{"read failed", "io"};
        return static_cast<std::size_t>(n);
      },
      dest, scope);
  const double took = secs(Clock::now() - start);
  ::close(fd);
  if (auto* e = std::get_if<OpError>(&r)) {
    std::fprintf(stderr, "unpacking failed: %s\n", e->message.c_str());
    return 1;
  }
  std::printf("push_tar_files %llu\npush_tar_bytes %llu\npush_tar_seconds %.3f\n",
              static_cast<unsigned long long>(std::get<UnpackCounts>(r).files),
              static_cast<unsigned long long>(std::get<UnpackCounts>(r).bytes), took);
  print_rss();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "pull" && argc == 3) return pull(argv[2]);
  if (what == "ping_reads" && argc <= 3) return ping_reads(argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 2000);
  if (what == "ping_command" && argc == 2) return ping_command();
  if (what == "push" && argc == 4) return push(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (what == "pull_tar" && argc == 3) return pull_tar(argv[2]);
  if (what == "push_tar" && argc == 4) return push_tar(argv[2], argv[3]);
  std::fprintf(stderr, "usage: transfer_bench pull FILE | ping_reads [CALLS] | ping_command | push BYTES DEST | pull_tar DIR | push_tar ARCHIVE DEST\n");
  return 2;
}
