#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (random port) for tests of the HTTP client and
// the login. Each request gets its own connection and is recorded when it arrives.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace hand::test {

struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool held = false;                   // answer only after release_held()
  std::optional<std::string> raw;      // send exactly these bytes instead of a formed answer
  bool keep_open = false;              // leave the connection open after answering
  bool gzip = false;                   // the body gzip-encoded (Content-Encoding: gzip), whatever was asked
};

// A JSON answer with the given status.
inline FakeReply json_reply(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::map<std::string, std::string> headers;  // names in lower case
};

class FakeHttpServer {
 public:
  FakeHttpServer();
  // Serves https with this context (certificate and key already loaded).
  explicit FakeHttpServer(std::shared_ptr<boost::asio::ssl::context> tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (or https)

  // The answers for `target` (path and query), used in order; the last one repeats.
  // A target without a script gets 404 with an empty body.
  void script(const std::string& target, std::vector<FakeReply> replies);

  // Lets every answer held so far go out.
  void release_held();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& target) const;

  // Waits until at least `n` requests to `target` have arrived; false when `timeout` ran out.
  bool wait_for_requests(const std::string& target, std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hand::test
