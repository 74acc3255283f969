#pragma once
// A scriptable tunnel server for tests: WebSocket on 127.0.0.1 (random port), plain or over
// TLS with a certificate of the trusted test CA. Each connection follows a script: how to
// answer the upgrade, and what to do once the agent's first message ("hello") arrived. The
// test can then drive a connection by hand and wait for what the agent sends. Every message
// received is recorded with the time it arrived.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace hand::test {

using namespace std::chrono_literals;

struct ReceivedMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::text;
  std::string data;
  std::size_t size = 0;  // bytes received (also when `data` was not kept)
  std::chrono::steady_clock::time_point at;

  // The text as JSON; null for binary messages and for text that is not JSON.
  Json json() const;
  // Member "t" of a JSON text message, else "".
  std::string type() const;
  // The session id of a kind 2 frame (screen output), else none.
  std::optional<std::uint32_t> screen_sid() const {
    if (kind != Kind::binary || data.size() < 5 || data[0] != 2) return std::nullopt;
    return (std::uint32_t{static_cast<unsigned char>(data[1])} << 24) | (std::uint32_t{static_cast<unsigned char>(data[2])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(data[3])} << 8) | std::uint32_t{static_cast<unsigned char>(data[4])};
  }
};

// A ping control frame from the agent.
struct ReceivedPing {
  std::chrono::steady_clock::time_point at;
  bool inside_message = false;  // it came between two fragments of a data message
};

// How long `bytes` take at `bytes_per_second`.
inline std::chrono::steady_clock::duration time_at_rate(std::size_t bytes, std::size_t bytes_per_second) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytes_per_second)));
}

// One step of the server on a connection.
struct ServerAction {
  enum class Kind {
    text, binary, ping, pong, close_frame, drop, reset, stop_reading, hold_reading, release_reading, repeat_text, read_rate,
    raw
  };
  Kind kind = Kind::text;
  std::string data;
  std::chrono::milliseconds duration{0};  // repeat_text
  std::chrono::microseconds interval{0};  // repeat_text
  std::size_t bytes_per_second = 0;       // read_rate

  static ServerAction text(std::string text) { return {Kind::text, std::move(text)}; }
  static ServerAction json(const Json& value) { return {Kind::text, to_json_text(value)}; }
  static ServerAction binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }
  // These bytes as they are, straight onto the connection: frames made by hand, such as
  // ones no WebSocket library would send.
  static ServerAction raw(std::string bytes) { return {Kind::raw, std::move(bytes)}; }
  static ServerAction ping() { return {Kind::ping, {}}; }
  static ServerAction pong() { return {Kind::pong, {}}; }
  static ServerAction close_frame() { return {Kind::close_frame, {}}; }  // close frame, status "normal"
  static ServerAction drop() { return {Kind::drop, {}}; }                // TCP end (FIN), no close frame
  static ServerAction reset() { return {Kind::reset, {}}; }              // TCP reset
  static ServerAction stop_reading() { return {Kind::stop_reading, {}}; }  // reads nothing from now on
  // Reads nothing more, once the message being read is in, until release_reading(); the
  // receive buffer is made small, so that what the agent sends meanwhile waits on its side.
  static ServerAction hold_reading() { return {Kind::hold_reading, {}}; }
  static ServerAction release_reading() { return {Kind::release_reading, {}}; }
  // Sends the text again and again for `d`: as fast as the agent takes it, or one every
  // `every`.
  static ServerAction repeat_text(std::string text, std::chrono::milliseconds d,
                                  std::chrono::microseconds every = std::chrono::microseconds(0)) {
    ServerAction a{Kind::repeat_text, std::move(text)};
    a.duration = d;
    a.interval = every;
    return a;
  }
  // Reads at most this many bytes a second from now on, through a small receive buffer.
  static ServerAction read_rate(std::size_t bytes_per_second) {
    ServerAction a{Kind::read_rate, {}};
    a.bytes_per_second = bytes_per_second;
    return a;
  }
};

struct ConnectionScript {
  enum class Upgrade {
    accept,  // answer the WebSocket upgrade
    refuse,  // answer it with HTTP 403
    hang,    // accept the TCP connection and say nothing at all (not even TLS)
  };
  Upgrade upgrade = Upgrade::accept;
  // Header fields added to the answer that accepts the upgrade (name, value).
  std::vector<std::pair<std::string, std::string>> upgrade_fields;
  std::vector<ServerAction> after_hello;  // run in order once the first message arrived

  // {"t":"hello_ok","device":device}
  static ConnectionScript hello_ok(Json device = Json{{"id", "dev-1"}, {"name", "fake device"}});
  // {"t":"hello_ok"} with no "device"
  static ConnectionScript hello_ok_without_device();
  // {"t":"hello_err"} with "error" and "code" when they are not null
  static ConnectionScript hello_err(Json error, Json code);
  // The upgrade is accepted and nothing is ever sent.
  static ConnectionScript silent();
  static ConnectionScript refused();
  static ConnectionScript hanging();

  ConnectionScript&& then(ServerAction a) && {
    after_hello.push_back(std::move(a));
    return std::move(*this);
  }
};

class FakeConnection {
 public:
  struct Impl;
  explicit FakeConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::chrono::steady_clock::time_point accepted_at() const;
  // The upgrade request: its target and its header fields (names in lower case).
  std::string target() const;
  std::map<std::string, std::string> request_headers() const;

  // Steps taken by hand, in order after those of the script.
  void act(ServerAction a);
  void send_json(const Json& value) { act(ServerAction::json(value)); }
  void send_text(std::string text) { act(ServerAction::text(std::move(text))); }
  void send_binary(std::string bytes) { act(ServerAction::binary(std::move(bytes))); }

  // Everything the agent sent so far, oldest first.
  std::vector<ReceivedMessage> messages() const;
  // What came from the `first`th message on, and how many came so far.
  std::vector<ReceivedMessage> messages_from(std::size_t first) const;
  std::size_t message_count() const;
  // The first message (oldest first) that matches, waiting up to `timeout` for it.
  std::optional<ReceivedMessage> wait_for_message(const std::function<bool(const ReceivedMessage&)>& match,
                                                  std::chrono::milliseconds timeout = 60s) const;
  // The first JSON text message whose "t" is `type`.
  std::optional<ReceivedMessage> wait_for_type(const std::string& type, std::chrono::milliseconds timeout = 60s) const;
  // The ping control frames the agent sent so far, oldest first.
  std::vector<ReceivedPing> pings() const;
  // How many times a repeat_text action has sent its text so far.
  std::size_t repeated() const;
  // Waits until `n` messages have arrived; false when the time ran out.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = 60s) const;

  // Waits until the connection has ended (the agent closed it, or the server dropped it).
  bool wait_closed(std::chrono::milliseconds timeout = 60s) const;
  bool closed() const;
  // Whether the agent sent a close frame before the end.
  bool received_close_frame() const;
  // The status code of that close frame (0 for none, or without a code).
  std::uint16_t received_close_code() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class FakeTunnelServer {
 public:
  struct Options {
    bool tls = false;
    // Names and addresses of the server certificate (TLS only).
    std::vector<std::string> cert_dns_names{"localhost"};
    std::vector<std::string> cert_ip_addresses{"127.0.0.1"};
    // When set, the certificate names only this, as its subject's common name, without any
    // subjectAltName (the two lists above are then not used).
    std::string cert_common_name_only = "";
    // false: the certificate comes from a CA that nobody trusts.
    bool trusted_ca = true;
    // Whether binary messages keep their bytes (a benchmark sending gigabytes keeps only sizes).
    bool keep_binary_data = true;
    // The same for text messages (a benchmark receiving gigabytes of replies).
    bool keep_text_data = true;
    // Called on the server's thread with every message's bytes as it arrives, before it is
    // recorded (a benchmark watching what gigabytes hold without keeping them).
    std::function<void(ReceivedMessage::Kind, std::string_view)> on_message;
  };

  FakeTunnelServer();
  explicit FakeTunnelServer(Options options);
  ~FakeTunnelServer();
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  std::uint16_t port() const;
  // The server setting that leads the agent here: "http://127.0.0.1:PORT" or "https://...".
  std::string server_url() const;

  // The script of the next connection not yet scripted; when none is left, the default is
  // used (at first hello_ok()).
  void script_next(ConnectionScript script);
  void set_default_script(ConnectionScript script);

  std::size_t connection_count() const;
  // The connection with this number (0 = the first), waiting up to `timeout` for it to arrive.
  std::shared_ptr<FakeConnection> wait_for_connection(std::size_t index = 0,
                                                      std::chrono::milliseconds timeout = 60s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t closed_port();

}  // namespace hand::test
