// Loopback throughput of kind 1 frames of 256 KiB (transfer data): through the outbound queue
// and the session's writer to the fake tunnel server, against a plain Beast client writing
// the same frames to the same server. Prints MiB/s of each and their ratio, and the delay of
// the agent's "pong" behind 1 GiB of frames (a pull's, a command output's).
//
//   tunnel_throughput_bench [frames per run (default 4000)] [runs (default 5)] [agent|plain]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>

#include "net/ws_client.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "net/outbound.h"
#include "tunnel/session.h"

namespace {

using namespace hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PAYLOAD = 256 * 1024;

double mib_per_s(std::size_t frames, Clock::duration d) {
  const double bytes = static_cast<double>(frames) * (PAYLOAD + 5);
  return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Delays from the server's {"t":"ping"} to the agent's "pong", in milliseconds, sorted.
struct PongDelays {
  std::vector<double> ms;
  double at(double q) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; }
};

// The agent's road: a task puts frames on the session's queue with the waiting send (as a
// transfer or a command's reader does); the writer takes them to the connection. With
// `pongs`, the server pings every 20 ms meanwhile, one ping at a time.
Clock::duration agent_run(test::FakeTunnelServer& server, std::size_t frames, std::size_t payload_size = PAYLOAD,
                          std::uint8_t kind = 1, PongDelays* pongs = nullptr) {
  test::AgentEnv env([&](Config& c) { c.server = server.server_url(); });
  const std::size_t index = server.connection_count();
  auto session = test::spawn(env.rt, run_tunnel_session(env.core, server.server_url(), test::TEST_TOKEN));
  if (!test::eventually([&] { return std::holds_alternative<StatusOnline>(status_snapshot(*env.core)); }, 30s)) {
    std::fprintf(stderr, "the agent did not come online\n");
    std::exit(1);
  }
  auto conn = server.wait_for_connection(index);
  auto sender = *outbound_sender(*env.core);
  const std::size_t before = conn->messages().size();
  const std::string payload(payload_size, 'x');

  const auto start = Clock::now();
  auto pushed = asio::co_spawn(
      env.rt.executor(),
      [](OutboundSender tx, std::string payload, std::size_t frames, std::uint8_t kind) -> asio::awaitable<bool> {
        for (std::size_t i = 0; i < frames; ++i) {
          OutboundMessage frame = binary_frame(kind, 7, payload);
          if (!co_await tx.send(std::move(frame))) co_return false;
        }
        co_return true;
      }(sender, payload, frames, kind),
      asio::use_future);
  if (pongs != nullptr) {
    while (pushed.wait_for(20ms) == std::future_status::timeout) {
      const auto ping_at = Clock::now();
      conn->send_json(Json{{"t", "ping"}});
      auto pong = conn->wait_for_message(
          [&](const test::ReceivedMessage& m) { return m.type() == "pong" && m.at >= ping_at; }, 60s);
      if (!pong) break;
      pongs->ms.push_back(std::chrono::duration<double, std::milli>(pong->at - ping_at).count());
    }
    std::sort(pongs->ms.begin(), pongs->ms.end());
  }
  if (!pushed.get() || !conn->wait_for_count(before + frames, 300s)) {
    std::fprintf(stderr, "the agent's frames did not all arrive\n");
    std::exit(1);
  }
  const auto took = Clock::now() - start;
  env.core->session_restart.wake_all();
  session.wait();
  return took;
}

enum class Plain { sync_tuned, async_tuned, sync_defaults };

// The same frames from a plain Beast client: no queue, no strand, one thread; synchronous
// writes, or asynchronous ones one after the other.
Clock::duration plain_run(test::FakeTunnelServer& server, std::size_t frames, Plain mode) {
  const bool tuned = mode != Plain::sync_defaults;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = asio::ip::tcp;
  server.script_next(test::ConnectionScript::silent());
  const std::size_t index = server.connection_count();

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::resolver resolver(ioc);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  if (tuned) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
  }
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/api/hand/tunnel");
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"hello"})")));
  auto conn = server.wait_for_connection(index);
  conn->wait_for_count(1);

  const OutboundMessage frame = binary_frame(1, 7, std::string(PAYLOAD, 'x'));
  ws.binary(true);
  const auto start = Clock::now();
  if (mode == Plain::async_tuned) {
    asio::co_spawn(
        ioc,
        [](websocket::stream<tcp::socket>& ws, const std::string& data, std::size_t frames) -> asio::awaitable<void> {
          for (std::size_t i = 0; i < frames; ++i) co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
        }(ws, frame.data, frames),
        asio::detached);
    ioc.run();
  } else {
    for (std::size_t i = 0; i < frames; ++i) ws.write(asio::buffer(frame.data));
  }
  if (!conn->wait_for_count(1 + frames, 300s)) {
    std::fprintf(stderr, "the plain client's frames did not all arrive\n");
    std::exit(1);
  }
  const auto took = Clock::now() - start;
  boost::system::error_code ec;
  ws.next_layer().close(ec);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;

  test::FakeTunnelServer::Options options;
  options.keep_binary_data = false;
  test::FakeTunnelServer server(options);

  std::vector<double> agent, plain, plain_async, plain_default;
  if (argc > 3 && std::string(argv[3]) == "agent") {  // the agent's road alone, for a profiler
    for (int r = 0; r < runs; ++r) std::printf("agent %9.1f MiB/s\n", mib_per_s(frames, agent_run(server, frames)));
    return 0;
  }
  if (argc > 3 && std::string(argv[3]) == "plain") {  // plain async writes alone, for a profiler
    for (int r = 0; r < runs; ++r) {
      std::printf("plain %9.1f MiB/s\n", mib_per_s(frames, plain_run(server, frames, Plain::async_tuned)));
    }
    return 0;
  }
  for (int r = 0; r < runs; ++r) {
    agent.push_back(mib_per_s(frames, agent_run(server, frames)));
    plain.push_back(mib_per_s(frames, plain_run(server, frames, Plain::sync_tuned)));
    plain_async.push_back(mib_per_s(frames, plain_run(server, frames, Plain::async_tuned)));
    plain_default.push_back(mib_per_s(frames, plain_run(server, frames, Plain::sync_defaults)));
  }
  // Ping to pong while 1 GiB goes through the queue: as a pull feeds it (256 KiB frames) and as
  // a command's output does (64 KiB frames).
  struct PongLoad {
    const char* name;
    std::size_t payload;
    std::uint8_t kind;
  };
  for (const PongLoad& load : {PongLoad{"pull, 256 KiB frames", PAYLOAD, 1}, PongLoad{"command output, 64 KiB frames", 64 * 1024, 2}}) {
    PongDelays d;
    const std::size_t n = (std::size_t(1) << 30) / load.payload;
    const double rate = mib_per_s(n, agent_run(server, n, load.payload, load.kind, &d)) * (load.payload + 5) / (PAYLOAD + 5);
    std::printf("ping->pong during 1 GiB, %-30s %5zu pings, p50 %6.2f ms, p99 %6.2f ms, max %6.2f ms (%.0f MiB/s)\n",
                load.name, d.ms.size(), d.at(0.5), d.at(0.99), d.ms.empty() ? 0 : d.ms.back(), rate);
  }
  const double a = median(agent), p = median(plain), pa = median(plain_async), d = median(plain_default);
  std::printf("frames of %zu KiB, %zu per run, %d runs (median)\n", PAYLOAD / 1024, frames, runs);
  std::printf("agent: binary_frame + queue + writer   %9.1f MiB/s\n", a);
  std::printf("plain Beast, sync writes               %9.1f MiB/s\n", p);
  std::printf("plain Beast, async writes              %9.1f MiB/s\n", pa);
  std::printf("plain Beast, sync, library defaults    %9.1f MiB/s\n", d);
  std::printf("ratio agent / plain sync               %9.3f\n", a / p);
  std::printf("ratio agent / plain async              %9.3f\n", a / pa);
  return 0;
}
