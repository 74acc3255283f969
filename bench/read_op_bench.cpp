// "read" figures: the body alone on 256 KiB windows of a large file (UTF-8 and GB18030 text),
// and calls per second over the tunnel to the fake server with 32 calls in flight (the session
// on a strand of its own, as the connection loop runs it).
//
//   read_op_bench [calls over the tunnel (default 20000)] [body|read|info: that part alone; none: an unserved op]
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "access/perms.h"
#include "ops/read_file.h"
#include "runtime/op_slots.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/temp_folder.h"
#include "tunnel/session.h"

namespace {

using namespace hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t FILE_SIZE = 64u << 20;
constexpr int WINDOWS = 400;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void bench_body(const char* name, const std::string& unit, const fs::path& dir) {
  std::string data;
  data.reserve(FILE_SIZE + unit.size());
  while (data.size() < FILE_SIZE) data += unit;
  const fs::path file = dir / (std::string(name) + ".txt");
  test::write_bytes(file, data);
  AccessScope scope;
  scope.mode = Mode::full;
  scope.home = dir;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> pick(0, FILE_SIZE - READ_LIMIT_DEFAULT);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < WINDOWS; ++i) {
    const Json args{{"path", file.string()}, {"offset", pick(rng)}};
    auto out = read_file(scope, args);
    if (!std::holds_alternative<Json>(out)) {
      std::fprintf(stderr, "read failed: %s\n", std::get<OpError>(out).message.c_str());
      std::exit(1);
    }
    bytes += std::get<Json>(out)["length"].get<std::size_t>();
  }
  const double s = seconds(Clock::now() - start);
  std::printf("read body, %s, 256 KiB windows: %.0f us per call, %.0f MiB/s\n", name, s / WINDOWS * 1e6,
              static_cast<double>(bytes) / (1 << 20) / s);
}

void bench_tunnel(std::size_t calls, const std::string& op, const Json& args) {
  // Results are counted as they arrive, by their last bytes, and not kept: the figure is the
  // agent's, not the time the fake server takes to parse and copy what it received.
  struct Counted {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t results = 0;
    std::size_t busy = 0;
    Clock::time_point last;
    // Waits until fewer than `n` calls of `sent` are unanswered; false after a minute.
    bool wait_below(std::size_t sent, std::size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 60s, [&] { return results + n > sent; });
    }
  };
  auto counted = std::make_shared<Counted>();
  test::FakeTunnelServer::Options options;
  options.keep_text_data = false;
  options.on_message = [counted](test::ReceivedMessage::Kind kind, std::string_view bytes) {
    if (kind != test::ReceivedMessage::Kind::text || !bytes.ends_with(R"("t":"result"})")) return;
    const auto at = Clock::now();
    std::lock_guard lock(counted->mu);
    counted->busy += bytes.starts_with(R"({"code":"busy")");
    counted->last = at;
    ++counted->results;
    counted->cv.notify_all();
  };
  test::FakeTunnelServer server(options);
  test::AgentEnv env([&](Config& c) {
    c.server = server.server_url();
    c.mode = Mode::full;
  });
  // On a strand of its own, as the connection loop runs it.
  auto session = test::spawn(env.rt, on_own_strand(run_tunnel_session(env.core, server.server_url(), test::TEST_TOKEN)));
  auto conn = server.wait_for_connection();
  if (!conn || !test::eventually([&] { return std::holds_alternative<StatusOnline>(status_snapshot(*env.core)); })) {
    std::fprintf(stderr, "no session\n");
    std::exit(1);
  }
  std::size_t sent = 0;
  auto send = [&] {
    ++sent;
    conn->send_json(Json{{"t", "call"}, {"id", sent}, {"op", op}, {"by", "agent"}, {"args", args}});
  };
  const auto start = Clock::now();
  for (std::size_t i = 0; i < MAX_CONCURRENT_OPS && sent < calls; ++i) send();
  while (sent < calls && counted->wait_below(sent, MAX_CONCURRENT_OPS)) send();
  if (!counted->wait_below(calls, 1)) {
    std::fprintf(stderr, "the replies stopped\n");
    std::exit(1);
  }
  {
    std::lock_guard lock(counted->mu);
    const double s = seconds(counted->last - start);
    std::printf("tunnel, \"%s\", 32 in flight: %.0f calls/s (%zu results, %zu busy)\ntunnel_%s_calls_per_s %.0f\n",
                op.c_str(), calls / s, counted->results, counted->busy, op.c_str(), calls / s);
  }
  env.core->session_restart.wake_all();
  session.wait();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t calls = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::string only = argc > 2 ? argv[2] : "";  // "body", "read" or "info" (for a profile)
  test::TempFolder dir("read_bench");
  if (only.empty() || only == "body") {
    bench_body("UTF-8", "日志 line of text, 中文 and ASCII mixed\n", dir.path());
    bench_body("GB18030", "\xC8\xD5\xD6\xBE line of text, \xD6\xD0\xCE\xC4 and ASCII mixed\n", dir.path());
  }
  test::write_bytes(dir / "small.txt", std::string(4096, 'a'));
  if (only.empty() || only == "read") {
    bench_tunnel(calls, "read", Json{{"path", (fs::canonical(dir.path()) / "small.txt").string()}});
  }
  if (only.empty() || only == "info") bench_tunnel(calls, "info", Json::object());
  // The tunnel's own share: a call refused at once by the executor.
  if (only == "none") bench_tunnel(calls, "none", Json::object());
  return 0;
}
