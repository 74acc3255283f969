// Transfer figures on loopback, printed one per line for bench/transfer_bench.sh:
//   transfer_bench pull FILE         pull over wss through a real tunnel session; pings the agent
//                                    every 20 ms meanwhile and reports the pong latency
//   transfer_bench push BYTES DEST   push of BYTES into DEST through the agent's inbound road
//                                    (tunnel frame accounting, reader, part file, rename),
//                                    the server side honouring "pause" and "resume"
//   transfer_bench pull_tar DIR      packing DIR into the chunk queue (what pull_tar sends)
//   transfer_bench push_tar ARCHIVE DEST   unpacking a tar.gz file into DEST
// Peak RSS of the process (VmHWM) is printed after each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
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

int pull(const std::string& file) {
  test::FakeTunnelServer::Options options;
  options.keep_binary_data = false;
  test::WssAgent agent(options);
  if (!agent.start()) return 1;
  auto& conn = agent.conn;
  const auto start = Clock::now();
  conn->send_json(Json{{"t", "call"}, {"id", 1}, {"op", "pull"}, {"args", {{"path", file}}}});
  // Pings while the data flows; each pong's delay from its ping.
  std::vector<double> latencies;
  for (;;) {
    const auto ping_at = Clock::now();
    conn->send_json(Json{{"t", "ping"}});
    // Pings go one at a time, so the first pong after this ping answers it.
    auto pong = conn->wait_for_message(
        [&](const test::ReceivedMessage& m) { return m.type() == "pong" && m.at >= ping_at; }, 60s);
    if (!pong) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(pong->at - ping_at).count());
    if (conn->wait_for_type("end", 20ms)) break;
  }
  auto end = conn->wait_for_type("end", 600s);
  if (!end) {
    std::fprintf(stderr, "no end\n");
    return 1;
  }
  const double took = secs(end->at - start);
  std::size_t bytes = 0;
  for (const auto& m : conn->messages()) {
    if (m.kind == test::ReceivedMessage::Kind::binary) bytes += m.size - 5;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("pull_bytes %zu\npull_seconds %.3f\npull_mb_s %.1f\n", bytes, took, bytes / 1e6 / took);
  if (!latencies.empty()) {
    std::printf("ping_count %zu\nping_median_ms %.2f\nping_max_ms %.2f\n", latencies.size(),
                latencies[latencies.size() / 2], latencies.back());
  }
  agent.stop();
  print_rss();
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
  if (what == "push" && argc == 4) return push(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (what == "pull_tar" && argc == 3) return pull_tar(argv[2]);
  if (what == "push_tar" && argc == 4) return push_tar(argv[2], argv[3]);
  std::fprintf(stderr, "usage: transfer_bench pull FILE | push BYTES DEST | pull_tar DIR | push_tar ARCHIVE DEST\n");
  return 2;
}
