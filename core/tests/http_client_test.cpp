// The JSON-over-HTTP client against a real local server: what goes out, what comes back, and
// how it refuses what it must not do (plain http to a remote host, oversized answers).
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tls.h"
#include "runtime/runtime.h"
#include "support/fake_http_server.h"
#include "support/test_ca.h"

namespace hand {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpOutcome post(const std::string& url, const std::string& body, std::chrono::steady_clock::duration limit = 10s) {
    auto f = asio::co_spawn(rt.executor(), post_json(url, body, limit), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the request never ended";
      std::abort();
    }
    return f.get();
  }

  FakeHttpServer server;
  Runtime rt{2};
};

FakeReply raw_reply(std::string bytes, bool keep_open = false) {
  FakeReply r;
  r.raw = std::move(bytes);
  r.keep_open = keep_open;
  return r;
}

TEST_F(HttpClientTest, PostsJsonAndReturnsStatusAndBody) {
  server.script("/api/x?q=1", {test::json_reply(201, R"({"ok":true})")});
  const HttpOutcome out = post(server.url() + "/api/x?q=1", R"({"a":1})");
  ASSERT_TRUE(out.answer) << out.error;
  EXPECT_EQ(out.answer->status, 201u);
  EXPECT_EQ(out.answer->body, R"({"ok":true})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/x?q=1");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

// The request asks for no coding, since without saying so it would accept any. An answer that
// comes in one all the same has a body that cannot be read; its status still counts.
TEST_F(HttpClientTest, AsksForNoCodingAndReadsNoCodedBody) {
  const std::string json = R"({"ok":true})";
  FakeReply gzipped = test::json_reply(200, json);
  gzipped.gzip = true;
  auto with_field = [&](const std::string& field) {
    return raw_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + field +
                     "\r\nContent-Length: 11\r\nConnection: close\r\n\r\n" + json);
  };
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> body;
  } cases[] = {
      {"gzip", gzipped, std::nullopt},
      {"brotli", with_field("Content-Encoding: br"), std::nullopt},
      {"gzip among others", with_field("Content-Encoding: identity, GZIP"), std::nullopt},
      {"identity", with_field("Content-Encoding: Identity"), json},
      {"transfer coding under the chunks",
       raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"
                 "b\r\n" + json + "\r\n0\r\n\r\n"),
       std::nullopt},
      {"chunks alone",
       raw_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "b\r\n" + json + "\r\n0\r\n\r\n"),
       json},
  };
  for (const auto& c : cases) {
    server.script("/c", {c.reply});
    const HttpOutcome out = post(server.url() + "/c", "{}");
    ASSERT_TRUE(out.answer) << c.name << ": " << out.error;
    EXPECT_EQ(out.answer->status, 200u) << c.name;
    EXPECT_EQ(out.answer->body, c.body) << c.name;
  }
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.headers.at("accept-encoding"), "identity");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswer) {
  const HttpOutcome out = post(server.url() + "/nothing-here", "{}");
  ASSERT_TRUE(out.answer) << out.error;
  EXPECT_EQ(out.answer->status, 404u);
  EXPECT_EQ(out.answer->body, "");
}

TEST_F(HttpClientTest, LocalhostByNameIsLoopback) {
  server.script("/a", {test::json_reply(200, "{}")});
  const HttpOutcome out = post("http://localhost:" + std::to_string(server.port()) + "/a", "{}");
  ASSERT_TRUE(out.answer) << out.error;
  EXPECT_EQ(out.answer->status, 200u);
}

// The refusal comes from the address alone: a name under .invalid would fail to resolve and
// TEST-NET addresses would fail to connect, each with a different text.
TEST_F(HttpClientTest, PlainHttpToARemoteHostIsRefusedBeforeAnyLookup) {
  for (const std::string url : {"http://example.invalid/", "http://192.0.2.1:9/x", "HTTP://10.1.2.3/",
                                "http://[2001:db8::1]/"}) {
    const HttpOutcome out = post(url, "{}", 60s);
    EXPECT_FALSE(out.answer) << url;
    EXPECT_THAT(out.error, HasSubstr("use https")) << url;
  }
}

TEST_F(HttpClientTest, UnusableAddressesGiveAnErrorText) {
  for (const std::string url : {"", "not a url", "ftp://127.0.0.1/x", "http://", "http:///x",
                                "http://127.0.0.1:99999/", "http://127.0.0.1:0/", "mailto:a@b"}) {
    const HttpOutcome out = post(url, "{}");
    EXPECT_FALSE(out.answer) << url;
    EXPECT_FALSE(out.error.empty()) << url;
  }
}

TEST_F(HttpClientTest, ClosedPortGivesAnErrorText) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url() + "/x";
  }
  const HttpOutcome out = post(url, "{}");
  EXPECT_FALSE(out.answer);
  EXPECT_THAT(out.error, HasSubstr("connect"));
}

TEST_F(HttpClientTest, ServerThatNeverAnswersRunsIntoTheLimit) {
  FakeReply silent;
  silent.held = true;
  server.script("/slow", {silent});
  const HttpOutcome out = post(server.url() + "/slow", "{}", 1s);
  EXPECT_FALSE(out.answer);
  EXPECT_THAT(out.error, HasSubstr("timed out"));
  server.release_held();
}

TEST_F(HttpClientTest, InterimAnswersAreSkipped) {
  server.script("/c", {raw_reply("HTTP/1.1 100 Continue\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")});
  const HttpOutcome out = post(server.url() + "/c", "{}");
  ASSERT_TRUE(out.answer) << out.error;
  EXPECT_EQ(out.answer->status, 200u);
  EXPECT_EQ(out.answer->body, "{}");
}

// A hostile server must not make the client hold more than the caps; the status still counts
// when only the body is unusable.
TEST_F(HttpClientTest, BodyIsCappedAndAnUnreadableBodyIsNone) {
  const std::string at_cap(HTTP_MAX_BODY_BYTES, 'a');
  struct Case {
    const char* name;
    FakeReply reply;
    unsigned status;
    bool body_expected;
    // Only the held body waits for the limit; the others must never race it on a loaded machine.
    std::chrono::seconds limit = 60s;
  } cases[] = {
      {"exactly the cap", test::json_reply(200, at_cap), 200, true},
      {"one byte over the cap", test::json_reply(200, at_cap + "b"), 200, false},
      {"no length, endless body",
       raw_reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3 * HTTP_MAX_BODY_BYTES, 'c')), 200,
       false},
      {"announced length never arrives",
       raw_reply("HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n{\"err", /*keep_open=*/true), 503, false, 10s},
      {"cut off", raw_reply("HTTP/1.1 502 Bad\r\nContent-Length: 100\r\n\r\n{\"err"), 502, false},
  };
  for (auto& c : cases) {
    server.script("/big", {c.reply});
    const HttpOutcome out = post(server.url() + "/big", "{}", c.limit);
    ASSERT_TRUE(out.answer) << c.name << ": " << out.error;
    EXPECT_EQ(out.answer->status, c.status) << c.name;
    EXPECT_EQ(out.answer->body.has_value(), c.body_expected) << c.name;
    if (c.body_expected && out.answer->body) {
      EXPECT_EQ(out.answer->body->size(), HTTP_MAX_BODY_BYTES) << c.name;
    }
  }
}

TEST_F(HttpClientTest, HugeOrBrokenHeadersAreNoAnswer) {
  const FakeReply cases[] = {
      raw_reply("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4 * HTTP_MAX_HEADER_BYTES, 'x') +
                "\r\nContent-Length: 2\r\n\r\n{}"),
      raw_reply("hello there\r\n\r\n"),
      raw_reply(""),
  };
  for (const auto& reply : cases) {
    server.script("/h", {reply});
    const HttpOutcome out = post(server.url() + "/h", "{}", 2s);
    EXPECT_FALSE(out.answer);
    EXPECT_FALSE(out.error.empty());
  }
}

std::shared_ptr<asio::ssl::context> server_tls(const test::TestCertificate& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

// Over TLS the chain and the host name are both checked; the CA made for the test is trusted
// the way any added CA is, nothing is switched off.
TEST_F(HttpClientTest, TlsChecksTheChainAndTheHostName) {
  const test::TestCa& trusted = test::trusted_test_ca();
  const test::TestCa stranger;
  struct Case {
    const char* name;
    test::TestCertificate cert;
    std::string host;
    bool accepted;
  } cases[] = {
      {"trusted, name matches", trusted.issue({"localhost"}, {}), "localhost", true},
      {"trusted, address matches", trusted.issue({}, {"127.0.0.1"}), "127.0.0.1", true},
      {"trusted, other name", trusted.issue({"elsewhere.example"}, {"10.9.8.7"}), "localhost", false},
      {"trusted, name given for an address", trusted.issue({"localhost"}, {}), "127.0.0.1", false},
      {"unknown CA", stranger.issue({"localhost"}, {"127.0.0.1"}), "localhost", false},
      // Names count only in the subjectAltName, as browsers match them.
      {"trusted, name only in the CN", trusted.issue_named_in_cn_only("localhost"), "localhost", false},
      {"trusted, address only in the CN", trusted.issue_named_in_cn_only("127.0.0.1"), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    FakeHttpServer tls_server(server_tls(c.cert));
    tls_server.script("/t", {test::json_reply(200, R"({"over":"tls"})")});
    const HttpOutcome out = post("https://" + c.host + ":" + std::to_string(tls_server.port()) + "/t", "{}");
    EXPECT_EQ(out.answer.has_value(), c.accepted) << c.name << ": " << out.error;
    if (c.accepted && out.answer) {
      EXPECT_EQ(out.answer->body, R"({"over":"tls"})") << c.name;
    }
    if (!c.accepted) {
      EXPECT_THAT(out.error, HasSubstr("TLS")) << c.name;
      EXPECT_TRUE(tls_server.requests().empty()) << c.name;
    }
  }
}

// A wildcard stands only for the whole left-most label, one label deep. The name check is the
// one the tunnel and the login both set up; the handshake here asks for a name that no resolver
// knows, over a socket to the test's own server.
TEST_F(HttpClientTest, WildcardMatchesOnlyAWholeLeftMostLabel) {
  const test::TestCa& trusted = test::trusted_test_ca();
  struct Case {
    std::string name_in_cert;
    std::string host;
    bool accepted;
  } cases[] = {
      {"*.example.test", "foo.example.test", true},
      {"foo.example.test", "foo.example.test", true},
      {"f*.example.test", "foo.example.test", false},
      {"*o.example.test", "foo.example.test", false},
      {"f*o.example.test", "foo.example.test", false},
      {"foo.*.test", "foo.example.test", false},
      {"*.example.test", "a.foo.example.test", false},
      {"*.example.test", "example.test", false},
  };
  for (const auto& c : cases) {
    FakeHttpServer tls_server(server_tls(trusted.issue({c.name_in_cert}, {})));
    asio::io_context io;
    auto ctx = client_tls_context();
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, *ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), tls_server.port()});
    ASSERT_TRUE(require_peer_name(stream.native_handle(), c.host, false));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.accepted) << c.name_in_cert << " for " << c.host << ": " << ec.message();
  }
}

}  // namespace
}  // namespace hand
