// One tunnel session against the fake server: the upgrade, the hello, every way the
// handshake ends, what hello_ok changes, the heartbeat and silence, TLS checks, the writer's
// deadline and the end without a close frame.
#include "tunnel/session.h"

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "net/ws_client.h"
#include "report/outbox.h"
#include "tunnel/tunnel_url.h"
#include "settings/settings.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/test_ca.h"
#include "util/utf8.h"

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::AgentEnv;
using test::ConnectionScript;
using test::FakeConnection;
using test::FakeTunnelServer;
using test::ReceivedMessage;
using test::ScopedTimingScale;
using test::ServerAction;
using test::TEST_TOKEN;

using test::PATIENCE;
using test::is_online;
using test::start_session;

using Kind = SessionEnd::Kind;

SessionEnd finish(std::future<SessionEnd>& f) {
  if (!test::ready_within(f, PATIENCE)) {
    ADD_FAILURE() << "the session did not end";
    return {Kind::failed, "(still running)"};
  }
  return f.get();
}

std::string text_of(Kind k) {
  switch (k) {
    case Kind::failed:
      return "failed";
    case Kind::lost:
      return "lost";
    case Kind::restart:
      return "restart";
    case Kind::revoked:
      return "revoked";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------

TEST(TunnelSession, UpgradesWithStandardHeadersOnlyAndSendsTheHelloFirst) {
  FakeTunnelServer server;
  AgentEnv env;
  auto session = start_session(env, server.server_url() + "/ignored/path/");
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  auto hello = conn->wait_for_type("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(conn->messages().front().type(), "hello");

  EXPECT_EQ(conn->target(), "/api/hand/tunnel");
  auto headers = conn->request_headers();
  EXPECT_FALSE(headers["sec-websocket-key"].empty());
  headers.erase("sec-websocket-key");
  const std::map<std::string, std::string> expected{{"host", "127.0.0.1:" + std::to_string(server.port())},
                                                    {"connection", "Upgrade"},
                                                    {"upgrade", "websocket"},
                                                    {"sec-websocket-version", "13"}};
  EXPECT_EQ(headers, expected);

  const Json h = hello->json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "info", "name", "os", "t", "token", "version"}));
  EXPECT_EQ(h["token"], TEST_TOKEN);
  EXPECT_EQ(h["name"], "Test PC");
  EXPECT_EQ(h["os"], "linux");
  EXPECT_EQ(h["arch"], "x86_64");
  EXPECT_EQ(h["version"], "0.1.6");
  ASSERT_TRUE(h["info"].is_object());
  EXPECT_EQ(h["info"]["os"], "linux");

  ASSERT_TRUE(test::goes_online(env, session));
  env.core->session_restart.wake_all();
  const SessionEnd end = finish(session);
  EXPECT_EQ(end.kind, Kind::restart);
  // The session just closes the connection: no close frame.
  ASSERT_TRUE(conn->wait_closed());
  EXPECT_FALSE(conn->received_close_frame());
}

// A runtime destroyed while its session is online (a clean shutdown, a test's end): the session's
// tasks go with the context, and nothing of them is touched after its services.
TEST(TunnelSession, RuntimeDestroyedWhileOnlineTakesTheSessionWithIt) {
  FakeTunnelServer server;
  AgentEnv env;
  auto rt = std::make_unique<Runtime>(3);
  auto session = asio::co_spawn(rt->executor(), run_tunnel_session(env.core, server.server_url(), TEST_TOKEN),
                                asio::use_future);
  auto conn = server.wait_for_connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_for_type("hello"));
  ASSERT_TRUE(test::goes_online(env, session));
  rt.reset();
  EXPECT_THROW(session.get(), std::future_error);
  EXPECT_TRUE(conn->wait_closed());
}

struct HandshakeCase {
  const char* name;
  ConnectionScript script;
  Kind kind;
  std::string text;
  bool prefix_only = false;  // the text continues with the client's own error wording
};

// Keeps the test's parameter short in the test list (gtest would dump its bytes).
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeTest, EndsWithItsResultAndText) {
  const HandshakeCase& c = GetParam();
  // Only a silent server waits for the 20 s hello limit, here 1 s; an answer must never race it.
  ScopedTimingScale scale(c.text == "服务器没有回应握手" ? 0.05 : 1.0);
  FakeTunnelServer server;
  server.set_default_script(c.script);
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  const SessionEnd end = finish(session);
  EXPECT_EQ(text_of(end.kind), text_of(c.kind));
  if (c.prefix_only) {
    EXPECT_EQ(end.text.rfind(c.text, 0), 0u) << end.text;
    EXPECT_GT(end.text.size(), c.text.size()) << end.text;
  } else {
    EXPECT_EQ(end.text, c.text);
  }
  EXPECT_EQ(end.text.find(TEST_TOKEN), std::string::npos);
  EXPECT_FALSE(is_online(*env.core));
  EXPECT_FALSE(outbound_sender(*env.core));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandshakeTest,
    testing::Values(
        HandshakeCase{"bad_token_without_error", ConnectionScript::hello_err(nullptr, "bad_token"), Kind::revoked,
                      "登录失效"},
        HandshakeCase{"revoked_with_error", ConnectionScript::hello_err("账号已停用", "revoked"), Kind::revoked,
                      "账号已停用"},
        HandshakeCase{"other_code", ConnectionScript::hello_err(nullptr, "expired"), Kind::failed, "登录失效"},
        HandshakeCase{"code_not_text", ConnectionScript::hello_err("坏了", 5), Kind::failed, "坏了"},
        HandshakeCase{"error_not_text", ConnectionScript::hello_err(7, "revoked"), Kind::revoked, "登录失效"},
        HandshakeCase{"silent", ConnectionScript::silent(), Kind::failed, "服务器没有回应握手"},
        HandshakeCase{"websocket_ping", ConnectionScript::silent().then(ServerAction::ping()), Kind::failed,
                      "服务器回应不对"},
        HandshakeCase{"not_json", ConnectionScript::silent().then(ServerAction::text("hello_ok")), Kind::failed,
                      "服务器回应不对"},
        HandshakeCase{"other_type", ConnectionScript::silent().then(ServerAction::json(Json{{"t", "ping"}})),
                      Kind::failed, "服务器回应不对"},
        HandshakeCase{"binary", ConnectionScript::silent().then(ServerAction::binary("\x01\0\0\0\x01")),
                      Kind::failed, "服务器回应不对"},
        HandshakeCase{"close_frame", ConnectionScript::silent().then(ServerAction::close_frame()), Kind::failed,
                      "服务器回应不对"},
        HandshakeCase{"tcp_close", ConnectionScript::silent().then(ServerAction::drop()), Kind::failed,
                      "服务器断开了连接"},
        HandshakeCase{"tcp_reset", ConnectionScript::silent().then(ServerAction::reset()), Kind::failed,
                      "握手失败:", true},
        HandshakeCase{"upgrade_refused", ConnectionScript::refused(), Kind::failed, "连不上服务器:", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The agent offers no extension and no subprotocol: an upgrade answer that names one fails
// as a broken upgrade does, before the hello (and its token) goes out.
TEST(TunnelSession, UpgradeChoosingWhatTheAgentNeverOfferedFailsBeforeTheHello) {
  struct Case {
    std::string name, value, shown;
  } cases[] = {
      {"Sec-WebSocket-Extensions", "permessage-deflate", "permessage-deflate"},
      {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits=15; server_no_context_takeover",
       "permessage-deflate; client_max_window_bits=15; server_no_context_takeover"},
      {"Sec-WebSocket-Extensions", "x-unknown-extension", "x-unknown-extension"},
      {"Sec-WebSocket-Protocol", "chat", "chat"},
      {"Sec-WebSocket-Protocol", "\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // shown as text, not as raw bytes
  };
  FakeTunnelServer server;
  AgentEnv env;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ConnectionScript script = ConnectionScript::hello_ok();
    script.upgrade_fields = {{c.name, c.value}};
    server.script_next(std::move(script));
    auto session = start_session(env, server.server_url());
    const SessionEnd end = finish(session);
    EXPECT_EQ(text_of(end.kind), "failed") << c.shown;
    EXPECT_EQ(end.text.rfind("连不上服务器:", 0), 0u) << end.text;
    EXPECT_NE(end.text.find(c.name + ": " + c.shown), std::string::npos) << end.text;
    EXPECT_TRUE(is_valid_utf8(end.text)) << c.shown;
    auto conn = server.wait_for_connection(i);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->wait_closed()) << c.shown;
    EXPECT_TRUE(conn->messages().empty()) << c.shown;
  }
}

// A server's frame made by hand: FIN and opcode, a payload under 126 bytes, no mask.
std::string frame(unsigned char fin_and_opcode, std::string_view payload) {
  std::string f{static_cast<char>(fin_and_opcode), static_cast<char>(payload.size())};
  f += payload;
  return f;
}

// A text message must be whole UTF-8: one that ends inside a character fails the connection
// with 1007 whether the cut falls inside its last frame or its final fragment is empty. An
// empty final fragment after whole characters ends the message as any final frame does.
TEST(TunnelSession, TextEndingInsideACharacterFailsWith1007HoweverItsFramesEnd) {
  const std::string cut = "{\"t\":\"\xE4\xB8";  // the first two of the three bytes of 中
  struct Case {
    const char* name;
    std::string frames;
  } cases[] = {
      {"cut_in_its_only_frame", frame(0x81, cut)},
      {"cut_then_empty_final_fragment", frame(0x01, cut) + frame(0x80, "")},
      {"cut_across_fragments_then_empty_final_fragment",
       frame(0x01, "{\"t\":\"\xE4") + frame(0x00, "\xB8") + frame(0x80, "")},
  };
  for (const auto& c : cases) {
    FakeTunnelServer server;
    AgentEnv env;
    auto session = start_session(env, server.server_url());
    ASSERT_TRUE(test::goes_online(env, session)) << c.name;
    auto conn = server.wait_for_connection();
    conn->act(ServerAction::raw(frame(0x01, "{\"t\":\"pi") + frame(0x00, "ng\"}") + frame(0x80, "")));
    EXPECT_TRUE(conn->wait_for_type("pong")) << c.name;

    conn->act(ServerAction::raw(c.frames));
    const SessionEnd end = finish(session);
    EXPECT_EQ(text_of(end.kind), "lost") << c.name;
    EXPECT_EQ(end.text, "连接断开:The WebSocket frame payload was not valid utf8") << c.name;
    ASSERT_TRUE(conn->wait_closed()) << c.name;
    EXPECT_EQ(conn->received_close_code(), 1007) << c.name;
  }
}

// The close frame that fails the connection goes out between two fragments of a long message
// the agent is writing, without waiting for the rest of it.
TEST(TunnelSession, TextEndingInsideACharacterFailsTheConnectionInTheMiddleOfALongWrite) {
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::read_rate(1024u * 1024)));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  auto conn = server.wait_for_connection();
  auto sender = outbound_sender(*env.core);
  ASSERT_TRUE(sender);
  // A short message, then messages of 8 MiB (32 fragments, eight seconds apiece at the
  // server's rate).
  std::thread pump([tx = *sender] {
    (void)tx.blocking_send(binary_frame(1, 9, std::string(64 * 1024, 'x')));
    const std::string chunk(8u * 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i) (void)tx.blocking_send(binary_frame(1, 9, chunk));
  });
  sender.reset();
  // Once the short message is in, a long one is being written: the fault comes in its middle.
  ASSERT_TRUE(conn->wait_for_message([](const ReceivedMessage& m) { return m.kind == ReceivedMessage::Kind::binary; }));
  conn->act(ServerAction::raw(frame(0x01, "{\"t\":\"\xE4\xB8") + frame(0x80, "")));
  const SessionEnd end = finish(session);
  pump.join();
  EXPECT_EQ(text_of(end.kind), "lost");
  EXPECT_EQ(end.text, "连接断开:The WebSocket frame payload was not valid utf8");
  ASSERT_TRUE(conn->wait_closed());
  EXPECT_EQ(conn->received_close_code(), 1007);
  // The agent's close frame came while the server was still reading the first long message.
  std::size_t binary = 0;
  for (const auto& m : conn->messages()) binary += m.kind == ReceivedMessage::Kind::binary ? 1 : 0;
  EXPECT_EQ(binary, 1u);
}

TEST(TunnelSession, AddressProblemsEndTheSessionBeforeAnyConnection) {
  AgentEnv env;
  for (const auto& [server, text] : std::vector<std::pair<std::string, std::string>>{
           {"wss://127.0.0.1:1", "服务器地址不对:wss"},
           {"tembrel.example.com", "relative URL without a base"},
           {"http://example.com", "服务器地址不对:http"}}) {
    auto session = start_session(env, server);
    const SessionEnd end = finish(session);
    EXPECT_EQ(end.kind, Kind::failed) << server;
    EXPECT_EQ(end.text, text) << server;
  }
  auto refused = start_session(env, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  const SessionEnd end = finish(refused);
  EXPECT_EQ(end.kind, Kind::failed);
  EXPECT_EQ(end.text.rfind("连不上服务器:", 0), 0u) << end.text;
}

TEST(TunnelSession, RestartDuringTheConnectionAttemptEndsItAtOnce) {
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hanging());
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(server.wait_for_connection());
  EXPECT_EQ(session.wait_for(200ms), std::future_status::timeout);
  env.core->session_restart.wake_all();
  // Well before the 20 s limit.
  ASSERT_TRUE(test::ready_within(session, 10s));
  EXPECT_EQ(session.get().kind, Kind::restart);
}

TEST(TunnelSession, ServerThatNeverAnswersTheUpgradeTimesOut) {
  ScopedTimingScale scale(0.05);
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hanging());
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  const SessionEnd end = finish(session);
  EXPECT_EQ(end.kind, Kind::failed);
  EXPECT_EQ(end.text, "连接服务器超时");
}

// What hello_ok does to the settings and the status.
struct HelloOkCase {
  const char* name;
  ConnectionScript script;
  std::string device_id;
  std::string device_name;  // in the online status
  std::string stored_name;  // in "config.json" afterwards
};
void PrintTo(const HelloOkCase& c, std::ostream* os) { *os << c.name; }

class HelloOkTest : public testing::TestWithParam<HelloOkCase> {};

TEST_P(HelloOkTest, SetsStatusOnlineAndStoresANewNameFirst) {
  const HelloOkCase& c = GetParam();
  FakeTunnelServer server;
  server.set_default_script(c.script);
  AgentEnv env;
  auto events = env.core->events.subscribe();
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));

  const Status online = status_snapshot(*env.core);
  EXPECT_EQ(online, (Status{StatusOnline{c.device_id, c.device_name, "me@example.com"}}));
  EXPECT_EQ(config_snapshot(*env.core).device_name, c.stored_name);
  const auto saved = parse_config(*test::read_bytes(env.file("config.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->device_name, c.stored_name);

  // The saved settings are announced before the status turns online. The announcement of the
  // status follows the status itself by a moment.
  int config_at = -1, online_at = -1, i = 0;
  const bool announced = test::eventually([&] {
    for (;;) {
      auto r = events.try_recv();
      if (r.kind != Broadcast<HandEvent>::Received::Kind::value) break;
      if (std::holds_alternative<EvConfig>(*r.value) && config_at < 0) config_at = i;
      if (auto* s = std::get_if<EvStatus>(&*r.value); s && std::holds_alternative<StatusOnline>(s->status)) online_at = i;
      ++i;
    }
    return online_at >= 0;
  });
  ASSERT_TRUE(announced);
  if (c.stored_name != "Test PC") {
    ASSERT_GE(config_at, 0);
    EXPECT_LT(config_at, online_at);
  } else {
    EXPECT_EQ(config_at, -1);
  }
  // The session's queue is published for everybody else.
  EXPECT_TRUE(outbound_sender(*env.core));
  env.core->session_restart.wake_all();
  EXPECT_EQ(finish(session).kind, Kind::restart);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, HelloOkTest,
    testing::Values(HelloOkCase{"renamed", ConnectionScript::hello_ok(Json{{"id", "d1"}, {"name", "New Name"}}), "d1",
                                "New Name", "New Name"},
                    HelloOkCase{"same_name", ConnectionScript::hello_ok(Json{{"id", "d1"}, {"name", "Test PC"}}),
                                "d1", "Test PC", "Test PC"},
                    HelloOkCase{"no_device", ConnectionScript::hello_ok_without_device(), "", "Test PC", "Test PC"},
                    // Without a device id the server's name is shown but never stored.
                    HelloOkCase{"name_without_id", ConnectionScript::hello_ok(Json{{"name", "Other"}}), "", "Other",
                                "Test PC"},
                    HelloOkCase{"name_not_text", ConnectionScript::hello_ok(Json{{"id", "d2"}, {"name", 3}}), "d2",
                                "Test PC", "Test PC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelSession, LoginChangedDuringTheHandshakeRestartsAtHelloOk) {
  for (const bool change_generation : {true, false}) {
    FakeTunnelServer server;
    server.set_default_script(ConnectionScript::silent());
    AgentEnv env;
    auto session = start_session(env, server.server_url());
    auto conn = server.wait_for_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->wait_for_type("hello"));
    if (change_generation) {
      env.core->login_generation.fetch_add(1);
    } else {
      (void)apply_settings_change(*env.core, [](Config& c) { c.token = "another-token"; });
    }
    conn->send_json(Json{{"t", "hello_ok"}, {"device", {{"id", "d1"}, {"name", "Test PC"}}}});
    EXPECT_EQ(finish(session).kind, Kind::restart) << change_generation;
    EXPECT_FALSE(is_online(*env.core));
  }
}

// ---------------------------------------------------------------------------------------------
// After hello_ok

struct LostCase {
  const char* name;
  ServerAction action;
  std::string text;
  bool prefix_only = false;
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class ConnectionLostTest : public testing::TestWithParam<LostCase> {};

TEST_P(ConnectionLostTest, EndsLostWithItsText) {
  const LostCase& c = GetParam();
  FakeTunnelServer server;
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  server.wait_for_connection()->act(c.action);
  const SessionEnd end = finish(session);
  EXPECT_EQ(text_of(end.kind), "lost");
  if (c.prefix_only) {
    EXPECT_EQ(end.text.rfind(c.text, 0), 0u) << end.text;
  } else {
    EXPECT_EQ(end.text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectionLostTest,
                         testing::Values(LostCase{"close_frame", ServerAction::close_frame(), "服务器关闭了连接"},
                                         LostCase{"tcp_close", ServerAction::drop(), "服务器断开了连接"},
                                         LostCase{"tcp_reset", ServerAction::reset(), "连接断开:", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kernel reports a reset once. When the writer meets it first, the read that follows sees
// only the end of the stream, and must still tell a broken connection from a server that ended
// it.
TEST(TunnelSession, ResetMetByAWriteFirstIsStillABrokenConnectionForTheRead) {
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::silent().then(ServerAction::reset()));
  Runtime rt{2};
  const TunnelUrl url = build_tunnel_url(server.server_url());
  ASSERT_EQ(url.error, "");
  auto made = make_ws_connection(rt.executor(), url.url);
  ASSERT_TRUE(made.connection) << made.error;
  std::shared_ptr<WsConnection> ws = made.connection;
  struct Outcome {
    std::optional<std::string> connect_error;
    std::string write_error;
    WsEvent read;
  };
  auto run = [ws]() -> asio::awaitable<Outcome> {
    Outcome o;
    o.connect_error = co_await ws->connect();
    if (o.connect_error) co_return o;
    asio::steady_timer pause(ws->executor());
    for (int i = 0; i < 2000 && o.write_error.empty(); ++i) {
      if (auto e = co_await ws->write(false, R"({"t":"pong"})", 10s)) {
        o.write_error = *e;
      } else {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
    o.read = co_await ws->read();
    co_return o;
  };
  auto f = asio::co_spawn(ws->executor(), run(), asio::use_future);
  ASSERT_TRUE(test::ready_within(f, PATIENCE));
  const Outcome o = f.get();
  ASSERT_FALSE(o.connect_error) << *o.connect_error;
  EXPECT_EQ(o.write_error, "Connection reset by peer");
  EXPECT_EQ(o.read.kind, WsEvent::Kind::failed);
  EXPECT_EQ(o.read.data, "Connection reset by peer");
}

std::vector<std::string> types_of(const std::vector<ReceivedMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    const std::string t = m.type();
    if (t != "hello" && t != "info") out.push_back(t);
  }
  return out;
}

TEST(TunnelSession, SilentServerGetsThreePingsAndTheOutboxEveryOtherTickThenIsLost) {
  ScopedTimingScale scale(0.2);  // heartbeat 5 s, silence limit 18 s: 3 s between any two
  FakeTunnelServer server;
  AgentEnv env([](Config& c) { c.device_id = "dev-1"; });
  record_job_done(*env.core, Json{{"job", "1-100"}, {"status", "done"}});
  auto session = start_session(env, server.server_url());
  const SessionEnd end = finish(session);
  EXPECT_EQ(text_of(end.kind), "lost");
  EXPECT_EQ(end.text, "和服务器失去联系");
  // Pings at 25, 50 and 75 s; the events right after hello_ok and again at 50 s; at 100 s
  // the silence has lasted too long.
  // The server may still be reading the last of them when the agent has gone.
  auto conn = server.wait_for_connection();
  (void)test::eventually([&] { return types_of(conn->messages()).size() >= 5; }, 5s);
  EXPECT_EQ(types_of(conn->messages()), (std::vector<std::string>{"job_done", "ping", "ping", "job_done", "ping"}));
}

TEST(TunnelSession, AnyReceivedFramePongsIncludedKeepsTheSessionAlive) {
  ScopedTimingScale scale(0.1);  // silence limit 9 s, far above a loaded machine's stall
  FakeTunnelServer server;
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  auto conn = server.wait_for_connection();
  // Two silence limits' worth of pongs, 0.5 s apart.
  for (int i = 0; i < 36; ++i) {
    conn->act(ServerAction::pong());
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(session.wait_for(0s), std::future_status::timeout)
        << "ended while pongs were arriving: " << session.get().text;
  }
  const SessionEnd end = finish(session);
  EXPECT_EQ(text_of(end.kind), "lost");
  EXPECT_EQ(end.text, "和服务器失去联系");
}

TEST(TunnelSession, PeerThatStopsReadingIsLostAfterTheWriteDeadline) {
  // The handshake at its full limits, which a loaded machine can't miss; once online, the
  // write deadline is 3 s and the silence limit 9 s.
  ScopedTimingScale scale(1.0);
  FakeTunnelServer server;
  server.set_default_script(ConnectionScript::hello_ok().then(ServerAction::stop_reading()));
  AgentEnv env;
  auto session = start_session(env, server.server_url());
  ASSERT_TRUE(test::goes_online(env, session));
  scale.set(0.1);
  auto conn = server.wait_for_connection();
  auto sender = outbound_sender(*env.core);
  ASSERT_TRUE(sender);

  // Bulk data from a plain thread, as a transfer's reader would send it, until the queue closes.
  std::atomic<bool> refused{false};
  std::thread pump([&, tx = *sender] {
    const std::string chunk(256 * 1024, 'x');
    for (int i = 0; i < 2000 && !refused; ++i) {
      if (!tx.blocking_send(binary_frame(1, 9, chunk))) refused = true;
    }
  });
  sender.reset();
  // The server still talks, so only the stuck write can end the session.
  while (session.wait_for(300ms) == std::future_status::timeout) conn->act(ServerAction::pong());
  pump.join();
  const SessionEnd end = session.get();
  EXPECT_EQ(text_of(end.kind), "lost");
  EXPECT_EQ(end.text.rfind("连接断开:", 0), 0u) << end.text;
  EXPECT_NE(end.text.find("timed out"), std::string::npos) << end.text;
  EXPECT_TRUE(refused);
}

// ---------------------------------------------------------------------------------------------
// TLS

struct TlsCase {
  const char* name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ips;
  const char* host;  // in the server setting
  bool accepted;
  bool trusted_ca = true;
  std::string common_name_only = "";  // a certificate naming the host only in its CN
  std::string reason = "";            // what the refusal says besides "certificate verify failed"
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TunnelTlsTest : public testing::TestWithParam<TlsCase> {};

TEST_P(TunnelTlsTest, VerifiesTheCertificateForTheHostName) {
  const TlsCase& c = GetParam();
  FakeTunnelServer::Options options;
  options.tls = true;
  options.cert_dns_names = c.dns_names;
  options.cert_ip_addresses = c.ips;
  options.trusted_ca = c.trusted_ca;
  options.cert_common_name_only = c.common_name_only;
  FakeTunnelServer server(options);
  (void)test::trusted_test_ca();  // trusted by the agent in every case
  AgentEnv env;
  auto session = start_session(env, std::string("https://") + c.host + ":" + std::to_string(server.port()));
  if (c.accepted) {
    ASSERT_TRUE(test::eventually([&] { return is_online(*env.core) || session.wait_for(0s) == std::future_status::ready; }));
    ASSERT_TRUE(is_online(*env.core));
    EXPECT_TRUE(server.wait_for_connection()->wait_for_type("hello"));
    env.core->session_restart.wake_all();
    EXPECT_EQ(finish(session).kind, Kind::restart);
  } else {
    const SessionEnd end = finish(session);
    EXPECT_EQ(end.kind, Kind::failed);
    EXPECT_EQ(end.text.rfind("连不上服务器:", 0), 0u) << end.text;
    EXPECT_NE(end.text.find("certificate verify failed"), std::string::npos) << end.text;
    EXPECT_NE(end.text.find(c.reason), std::string::npos) << end.text;
    EXPECT_TRUE(server.wait_for_connection()->messages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TunnelTlsTest,
    testing::Values(TlsCase{"address", {}, {"127.0.0.1"}, "127.0.0.1", true},
                    TlsCase{"name", {"localhost"}, {}, "localhost", true},
                    TlsCase{"wrong_name", {"wrong.example"}, {}, "localhost", false, true, "", "hostname mismatch"},
                    TlsCase{"wrong_address", {"localhost"}, {"127.0.0.2"}, "127.0.0.1", false, true, "",
                            "IP address mismatch"},
                    TlsCase{"untrusted_ca", {"localhost"}, {"127.0.0.1"}, "127.0.0.1", false, false},
                    // Names count only in the subjectAltName, as browsers match them.
                    TlsCase{"name_only_in_cn", {}, {}, "localhost", false, true, "localhost", "hostname mismatch"},
                    TlsCase{"address_only_in_cn", {}, {}, "127.0.0.1", false, true, "127.0.0.1",
                            "IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hand
