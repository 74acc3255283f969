// The device-code login against a local HTTP server: the requests it sends, every way it ends,
// what it leaves in the status, the settings and "config.json", and how it is cancelled.
#include "login/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "state/config.h"
#include "net/http_client.h"
#include "runtime/runtime.h"
#include "state/state.h"
#include "support/agent_env.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "util/clock.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::json_reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* START = "/api/hand/link/start";
constexpr const char* POLL = "/api/hand/link/poll";
constexpr const char* START_OK = R"({"link":"L1","code":"ABCD-1234","url":"http://verify.example/x","interval":1})";
constexpr const char* PENDING = R"({"status":"pending"})";
constexpr const char* CANCELLED = "已取消登录";
constexpr const char* CODE_EXPIRED = "登录码过期了,请重新点「登录」";

// Ten times faster than real: the default poll interval is 200 ms, a request may take 2 s.
constexpr double TIME_SCALE = 0.1;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timing_scale(TIME_SCALE);
    core = init_core_state(folder.path());
    std::unique_lock lock(core->config_mu);
    core->config.server = server.url();
    core->config.device_name = "Desk";
  }
  void TearDown() override { set_timing_scale(1.0); }

  void store_token(const std::string& token) {
    std::unique_lock lock(core->config_mu);
    core->config.token = token;
  }

  std::future<std::optional<std::string>> start_login() {
    return asio::co_spawn(rt.executor(),
                          run_device_login(core,
                                           [this](std::string url) {
                                             std::lock_guard lock(mu);
                                             opened.push_back(url);
                                             status_when_opened.push_back(status_snapshot(*core));
                                           }),
                          asio::use_future);
  }

  static std::optional<std::string> finish(std::future<std::optional<std::string>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the login never ended";
      std::abort();
    }
    return f.get();
  }

  std::optional<std::string> login() {
    auto f = start_login();
    return finish(f);
  }

  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mu);
    return opened;
  }

  Json saved_config() {
    auto text = test::read_bytes(folder / "config.json");
    if (!text) return nullptr;
    return parse_json(*text).value_or(Json(nullptr));
  }

  test::TempFolder folder{"link_test"};
  FakeHttpServer server;
  Core core;
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<Status> status_when_opened;
  Runtime rt{2};  // last: its tasks end before anything they use
};

TEST_F(LoginTest, ApprovedLoginStoresTheDeviceAndWakesTheRunLoop) {
  {
    std::unique_lock lock(core->config_mu);
    core->config.machine_id = "0123456789abcdef0123456789abcdef";
  }
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, PENDING), json_reply(200, PENDING),
                       json_reply(200, R"({"status":"approved","token":"tok-1","account":"ann@example.com",)"
                                       R"("device":{"id":"dev-9","name":"Ann's desk"}})")});
  auto events = core->events.subscribe();
  auto wake = core->login_wake.listen(rt.executor());

  EXPECT_EQ(login(), std::nullopt);

  const auto starts = server.requests_to(START);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"arch":"x86_64","machine":"0123456789abcdef0123456789abcdef","name":"Desk",)"
                            R"("os":"linux","version":"0.1.6"})");
  const auto polls = server.requests_to(POLL);
  ASSERT_EQ(polls.size(), 3u);
  for (const auto& p : polls) EXPECT_EQ(p.body, R"({"link":"L1"})");
  // Both ask for the answer as it is: without that a server may compress it.
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.at("accept-encoding"), "identity") << r.target;

  ASSERT_EQ(opened_urls(), std::vector<std::string>{"http://verify.example/x"});
  EXPECT_EQ(status_when_opened.at(0), (Status{StatusLinking{"ABCD-1234", "http://verify.example/x"}}));

  const Json file = saved_config();
  EXPECT_EQ(file.value("token", ""), "tok-1");
  EXPECT_EQ(file.value("device_id", ""), "dev-9");
  EXPECT_EQ(file.value("account", ""), "ann@example.com");
  EXPECT_EQ(file.value("device_name", ""), "Ann's desk");
  EXPECT_EQ(config_snapshot(*core).token, "tok-1");

  EXPECT_EQ(status_snapshot(*core), (Status{StatusConnecting{0, std::nullopt}}));
  EXPECT_TRUE(wake.fired());

  // The settings are announced before the status, and the log entry comes last.
  int linking = -1, config = -1, connecting = -1, logged = -1, n = 0;
  for (auto r = events.try_recv(); r.value; r = events.try_recv(), ++n) {
    const HandEvent& ev = *r.value;
    if (auto* s = std::get_if<EvStatus>(&ev)) {
      if (std::holds_alternative<StatusLinking>(s->status)) linking = n;
      if (std::holds_alternative<StatusConnecting>(s->status)) connecting = n;
    } else if (std::holds_alternative<EvConfig>(ev)) {
      config = n;
    } else if (auto* l = std::get_if<EvLog>(&ev)) {
      if (l->entry.summary == "已登录") logged = n;
    }
  }
  EXPECT_GE(linking, 0);
  EXPECT_GT(config, linking);
  EXPECT_GT(connecting, config);
  EXPECT_EQ(logged, n - 1);

  std::lock_guard lock(core->log_mu);
  ASSERT_FALSE(core->log.empty());
  const LogEntry& last = core->log.front();
  EXPECT_EQ(last.by, "system");
  EXPECT_EQ(last.op, "login");
  EXPECT_EQ(last.summary, "已登录");
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.error, std::nullopt);
}

TEST_F(LoginTest, ApprovalWithoutDeviceOrAccountClearsThemAndKeepsTheName) {
  {
    std::unique_lock lock(core->config_mu);
    core->config.device_id = "old-id";
    core->config.account = "old@example.com";
  }
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, R"({"status":"approved","device":"not an object"})")});

  EXPECT_EQ(login(), std::nullopt);
  const Config c = config_snapshot(*core);
  EXPECT_EQ(c.token, "");  // approved without a token: an empty one
  EXPECT_EQ(c.device_id, std::nullopt);
  EXPECT_EQ(c.account, std::nullopt);
  EXPECT_EQ(c.device_name, "Desk");
  const Json file = saved_config();
  EXPECT_EQ(file.value("device_name", ""), "Desk");
  EXPECT_EQ(file.value("token", "absent"), "");
}

// Each refusal leaves the reset status: connecting when a token was stored before, else
// logged out.
TEST_F(LoginTest, RefusalsEndWithTheirTextAndTheResetStatus) {
  struct Case {
    FakeReply poll;
    std::string text;
  } cases[] = {
      {json_reply(200, R"({"status":"denied"})"), "你在网页上拒绝了这次登录"},
      {json_reply(200, R"({"status":"expired"})"), CODE_EXPIRED},
      {json_reply(410, R"({"error":"这台电脑已被禁用"})"), "这台电脑已被禁用"},
      {json_reply(500, "<html>oops</html>"), "登录失败"},
      {json_reply(400, R"({"error":7,"status":"approved"})"), "登录失败"},
  };
  for (const bool with_token : {false, true}) {
    if (with_token) store_token("kept");
    const Status reset = with_token ? Status{StatusConnecting{0, std::nullopt}} : Status{StatusLoggedOut{}};
    for (const auto& c : cases) {
      server.script(START, {json_reply(200, START_OK)});
      server.script(POLL, {json_reply(200, PENDING), c.poll});
      EXPECT_EQ(login(), c.text);
      EXPECT_EQ(status_snapshot(*core), reset) << c.text;
      EXPECT_EQ(config_snapshot(*core).token, with_token ? std::optional<std::string>("kept") : std::nullopt);
    }
  }
}

TEST_F(LoginTest, CodeWithNoLifetimeExpiresBeforeTheFirstPoll) {
  server.script(START, {json_reply(200, R"({"link":"L","code":"C","url":"u","expires_in":0,"interval":1})")});
  server.script(POLL, {json_reply(200, PENDING)});
  EXPECT_EQ(login(), CODE_EXPIRED);
  EXPECT_TRUE(server.requests_to(POLL).empty());
  EXPECT_EQ(status_snapshot(*core), Status{StatusLoggedOut{}});
}

// Failures before the code is shown leave the status as it was and never poll. A start answer
// without a link (nothing to poll with), or with neither a code nor an address (nothing to show),
// fails as a refused one does.
TEST_F(LoginTest, FailedStartLeavesTheStatusAlone) {
  const std::string huge_error = R"({"error":"不该看到","pad":")" + std::string(HTTP_MAX_BODY_BYTES, 'x') + R"("})";
  FakeReply gzipped = json_reply(200, START_OK);
  gzipped.gzip = true;  // sent whatever the request asked for
  struct Case {
    FakeReply start;
    std::string text;
  } cases[] = {
      {json_reply(503, R"({"error":"服务器维护中"})"), "服务器维护中"},
      {json_reply(500, "Internal Server Error"), "登录请求失败"},
      {json_reply(403, R"({"error":{"text":"x"}})"), "登录请求失败"},
      {json_reply(500, huge_error), "登录请求失败"},  // over the body cap: read as nothing
      {gzipped, "登录请求失败"},
      {json_reply(200, "this is not json"), "登录请求失败"},
      {json_reply(200, "{}"), "登录请求失败"},
      {json_reply(200, R"({"code":"C","url":"http://verify.example/x"})"), "登录请求失败"},
      {json_reply(200, R"({"link":"","code":"C","url":"http://verify.example/x"})"), "登录请求失败"},
      {json_reply(200, R"({"link":"L"})"), "登录请求失败"},
      {json_reply(200, R"({"link":"L","code":"","url":""})"), "登录请求失败"},
      {json_reply(200, R"({"link":"L","code":7,"url":["http://verify.example/x"]})"), "登录请求失败"},
      {json_reply(200, R"({"error":"这个账号的设备太多了"})"), "这个账号的设备太多了"},
  };
  const Status before = StatusConnecting{3, "掉线了"};
  set_status(*core, before);
  for (const auto& c : cases) {
    server.script(START, {c.start});
    EXPECT_EQ(login(), c.text) << c.start.body;
    EXPECT_EQ(status_snapshot(*core), before) << c.start.body;
  }
  EXPECT_TRUE(server.requests_to(POLL).empty());
  EXPECT_TRUE(opened_urls().empty());
}

// A start answer with a link and either a code or an address shows what it has and polls; a page
// is opened only for an address.
TEST_F(LoginTest, StartWithCodeOrAddressAlonePolls) {
  struct Case {
    std::string start;
    std::string code;
    std::string url;
  } cases[] = {
      {R"({"link":"L","url":"http://verify.example/x?c=1","interval":1})", "", "http://verify.example/x?c=1"},
      {R"({"link":"L","code":"","url":"http://verify.example/x","interval":1})", "", "http://verify.example/x"},
      {R"({"link":"L","code":"C-1","interval":1})", "C-1", ""},
      {R"({"link":"L","code":"C-2","url":["http://verify.example/x"],"interval":1})", "C-2", ""},
  };
  for (const auto& c : cases) {
    opened.clear();
    status_when_opened.clear();
    server.script(START, {json_reply(200, c.start)});
    server.script(POLL, {json_reply(200, PENDING), json_reply(200, R"({"status":"denied"})")});
    auto events = core->events.subscribe();
    auto f = start_login();
    EXPECT_EQ(finish(f), "你在网页上拒绝了这次登录") << c.start;
    // The code or address was on show while the login polled.
    std::vector<Status> shown;
    for (auto r = events.try_recv(); r.value; r = events.try_recv())
      if (auto* ev = std::get_if<EvStatus>(&*r.value); ev && std::holds_alternative<StatusLinking>(ev->status))
        shown.push_back(ev->status);
    const std::vector<Status> linking = {StatusLinking{c.code, c.url}};
    EXPECT_EQ(shown, linking) << c.start;
    const std::vector<std::string> opens = c.url.empty() ? std::vector<std::string>() : std::vector<std::string>({c.url});
    EXPECT_EQ(opened_urls(), opens) << c.start;
  }
  const auto polls = server.requests_to(POLL);
  ASSERT_EQ(polls.size(), 2 * std::size(cases));
  for (const auto& p : polls) EXPECT_EQ(p.body, R"({"link":"L"})");
}

TEST_F(LoginTest, UnreachableServerLeavesTheStatusAlone) {
  std::string gone_url;
  {
    FakeHttpServer gone;
    gone_url = gone.url();
  }
  const std::string addresses[] = {gone_url, "http://login.example.invalid", "definitely not an address"};
  const Status before = StatusConnecting{2, std::nullopt};
  set_status(*core, before);
  for (const auto& address : addresses) {
    {
      std::unique_lock lock(core->config_mu);
      core->config.server = address;
    }
    const auto text = login();
    ASSERT_TRUE(text) << address;
    EXPECT_THAT(*text, StartsWith("连不上服务器:")) << address;
    EXPECT_GT(text->size(), std::string("连不上服务器:").size()) << address;
    EXPECT_EQ(status_snapshot(*core), before) << address;
  }
  EXPECT_TRUE(opened_urls().empty());
}

TEST_F(LoginTest, TrailingSlashesOfTheAddressAreDropped) {
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, R"({"status":"denied"})")});
  for (const std::string suffix : {"", "/", "//"}) {
    {
      std::unique_lock lock(core->config_mu);
      core->config.server = server.url() + suffix;
    }
    EXPECT_EQ(login(), "你在网页上拒绝了这次登录") << suffix;
  }
  EXPECT_EQ(server.requests_to(START).size(), 3u);
  EXPECT_EQ(server.requests_to(POLL).size(), 3u);
  EXPECT_EQ(server.requests().size(), 6u);
}

// Nothing in a poll answer is required: the login keeps polling through answers it cannot use.
TEST_F(LoginTest, UnusablePollAnswersKeepTheLoginGoing) {
  server.script(START, {json_reply(200, START_OK)});
  FakeReply gzipped = json_reply(200, R"({"status":"denied"})");
  gzipped.gzip = true;  // cannot be read: not taken for a refusal
  FakeReply never;
  never.held = true;  // runs into the request limit: ignored like any missing answer
  server.script(POLL, {json_reply(200, "<html>"), json_reply(200, R"({"status":5})"), never, json_reply(200, "{}"),
                       gzipped, json_reply(200, R"({"status":"approved","token":"t"})")});
  EXPECT_EQ(login(), std::nullopt);
  server.release_held();
  const auto polls = server.requests_to(POLL);
  ASSERT_EQ(polls.size(), 6u);
  for (const auto& p : polls) EXPECT_EQ(p.body, R"({"link":"L1"})");
  EXPECT_EQ(config_snapshot(*core).token, "t");
}

TEST_F(LoginTest, CancelEndsPollingAndSetsTheStatus) {
  store_token("old");
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, PENDING)});
  auto f = start_login();
  ASSERT_TRUE(server.wait_for_requests(POLL, 1));
  cancel_login(*core);
  EXPECT_EQ(status_snapshot(*core), (Status{StatusConnecting{0, std::nullopt}}));
  EXPECT_EQ(finish(f), CANCELLED);
  EXPECT_EQ(status_snapshot(*core), (Status{StatusConnecting{0, std::nullopt}}));
  EXPECT_EQ(config_snapshot(*core).token, "old");
}

TEST_F(LoginTest, CancelWithoutATokenLogsOut) {
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, PENDING)});
  auto f = start_login();
  ASSERT_TRUE(server.wait_for_requests(POLL, 1));
  cancel_login(*core);
  EXPECT_EQ(finish(f), CANCELLED);
  EXPECT_EQ(status_snapshot(*core), Status{StatusLoggedOut{}});
}

// Whoever advances the counter owns the status: the login ends without touching it.
TEST_F(LoginTest, ChangedGenerationLeavesTheStatusToTheCanceller) {
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, PENDING)});
  auto f = start_login();
  ASSERT_TRUE(server.wait_for_requests(POLL, 2));
  const Status canceller = StatusConnecting{9, "set by the canceller"};
  set_status(*core, canceller);
  core->login_generation.fetch_add(1);
  EXPECT_EQ(finish(f), CANCELLED);
  EXPECT_EQ(status_snapshot(*core), canceller);
}

TEST_F(LoginTest, NewerLoginCancelsTheOlderOne) {
  server.script(START, {json_reply(200, R"({"link":"first","code":"ONE","url":"u1","interval":1})"),
                        json_reply(200, R"({"link":"second","code":"TWO","url":"u2","interval":1})")});
  server.script(POLL, {json_reply(200, PENDING)});
  auto first = start_login();
  ASSERT_TRUE(server.wait_for_requests(POLL, 1));
  auto second = start_login();
  EXPECT_EQ(finish(first), CANCELLED);
  ASSERT_TRUE(server.wait_for_requests(START, 2));
  ASSERT_TRUE(server.wait_for_requests(POLL, server.requests_to(POLL).size() + 1));
  EXPECT_EQ(status_snapshot(*core), (Status{StatusLinking{"TWO", "u2"}}));
  cancel_login(*core);
  EXPECT_EQ(finish(second), CANCELLED);
  EXPECT_EQ(opened_urls(), (std::vector<std::string>{"u1", "u2"}));
}

// The older login's last poll answers after a newer login showed its code: the newer
// login's status stays, whatever that answer says.
TEST_F(LoginTest, SupersededLoginsLastAnswerLeavesTheNewerCodeAlone) {
  const std::vector<FakeReply> last_answers = {json_reply(200, R"({"status":"expired"})"),
                                               json_reply(200, R"({"status":"denied"})"),
                                               json_reply(500, R"({"error":"server trouble"})"),
                                               json_reply(403, "")};
  for (const FakeReply& last : last_answers) {
    SCOPED_TRACE(last.body);
    FakeReply held = last;
    held.held = true;
    server.script(START, {json_reply(200, R"({"link":"first","code":"ONE","url":"u1","interval":1})"),
                          json_reply(200, R"({"link":"second","code":"TWO","url":"u2","interval":1})")});
    server.script(POLL, {held, json_reply(200, PENDING)});
    const std::size_t starts = server.requests_to(START).size();
    const std::size_t polls = server.requests_to(POLL).size();
    auto first = start_login();
    ASSERT_TRUE(server.wait_for_requests(POLL, polls + 1));
    auto second = start_login();
    ASSERT_TRUE(server.wait_for_requests(START, starts + 2));
    ASSERT_TRUE(test::eventually([&] { return status_snapshot(*core) == Status{StatusLinking{"TWO", "u2"}}; }));
    server.release_held();
    EXPECT_EQ(finish(first), CANCELLED);
    EXPECT_EQ(status_snapshot(*core), (Status{StatusLinking{"TWO", "u2"}}));
    cancel_login(*core);
    EXPECT_EQ(finish(second), CANCELLED);
  }
}

// The user cancelled while the approving answer was on its way: nothing may be stored.
TEST_F(LoginTest, ApprovalAfterCancelIsDropped) {
  server.script(START, {json_reply(200, START_OK)});
  FakeReply approval = json_reply(200, R"({"status":"approved","token":"late","device":{"id":"d"}})");
  approval.held = true;
  server.script(POLL, {approval});
  auto wake = core->login_wake.listen(rt.executor());
  auto f = start_login();
  ASSERT_TRUE(server.wait_for_requests(POLL, 1));
  cancel_login(*core);
  server.release_held();

  EXPECT_EQ(finish(f), CANCELLED);
  EXPECT_EQ(config_snapshot(*core).token, std::nullopt);
  EXPECT_EQ(config_snapshot(*core).device_id, std::nullopt);
  EXPECT_EQ(saved_config().value("token", Json()), Json());
  EXPECT_EQ(status_snapshot(*core), Status{StatusLoggedOut{}});
  EXPECT_FALSE(wake.fired());
  std::lock_guard lock(core->log_mu);
  for (const auto& e : core->log) EXPECT_NE(e.summary, "已登录");
}

TEST_F(LoginTest, UnsavableApprovalEndsWithTheSavingError) {
  server.script(START, {json_reply(200, START_OK)});
  server.script(POLL, {json_reply(200, R"({"status":"approved","token":"t"})")});
  fs::remove(folder / "config.json");
  fs::create_directory(folder / "config.json");  // the save cannot replace a folder
  fs::create_directory(folder / "config.json" / "keep");
  auto wake = core->login_wake.listen(rt.executor());

  const auto text = login();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(config_snapshot(*core).token, "t");  // kept in memory
  EXPECT_EQ(status_snapshot(*core), (Status{StatusLinking{"ABCD-1234", "http://verify.example/x"}}));
  EXPECT_FALSE(wake.fired());
}

TEST(LoginStartTest, DefaultsAndBounds) {
  struct Case {
    const char* answer;
    std::uint64_t interval, expires;
  } cases[] = {
      {"null", 2, 600},
      {"{}", 2, 600},
      {R"({"interval":0,"expires_in":0})", 1, 0},
      {R"({"interval":1})", 1, 600},
      {R"({"interval":10})", 10, 600},
      {R"({"interval":11})", 10, 600},
      {R"({"interval":30,"expires_in":99999999999})", 10, 99999999999},
      {R"({"interval":-1,"expires_in":-5})", 2, 600},
      {R"({"interval":1.5,"expires_in":2.5})", 2, 600},
      {R"({"interval":"3","expires_in":"60"})", 2, 600},
      {R"({"interval":18446744073709551615,"expires_in":18446744073709551615})", 10, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    const LoginStart s = read_login_start(*parse_json(c.answer));
    EXPECT_EQ(s.interval_s, c.interval) << c.answer;
    EXPECT_EQ(s.expires_in_s, c.expires) << c.answer;
  }
  const LoginStart s = read_login_start(*parse_json(R"({"link":"l","code":3,"url":["u"]})"));
  EXPECT_EQ(s.link, "l");
  EXPECT_EQ(s.code, "");
  EXPECT_EQ(s.url, "");
}

// The spacing of polls, observed loosely: sleeps are never shorter than asked, so only the
// lower bounds are firm; the upper bound leaves several intervals of slack.
TEST_F(LoginTest, PollsFollowTheClampedInterval) {
  set_timing_scale(0.2);
  struct Case {
    const char* start;
    double min_gap_s, max_gap_s;  // in scaled seconds
  } cases[] = {
      {R"({"link":"a","code":"C","url":"u","interval":0})", 1 * 0.2, 1e9},
      {R"({"link":"b","code":"C","url":"u","interval":30})", 10 * 0.2, 30 * 0.2},
  };
  for (const auto& c : cases) {
    server.script(START, {json_reply(200, c.start)});
    server.script(POLL, {json_reply(200, PENDING)});
    const std::size_t before = server.requests_to(POLL).size();
    auto f = start_login();
    ASSERT_TRUE(server.wait_for_requests(POLL, before + 2));
    cancel_login(*core);
    EXPECT_EQ(finish(f), CANCELLED);
    const auto polls = server.requests_to(POLL);
    const double gap = std::chrono::duration<double>(polls[before + 1].at - polls[before].at).count();
    EXPECT_GE(gap, c.min_gap_s) << c.start;
    EXPECT_LT(gap, c.max_gap_s) << c.start;
  }
}

// A huge lifetime must neither overflow nor end the login early.
TEST_F(LoginTest, HugeLifetimeKeepsPolling) {
  server.script(START,
                {json_reply(200, R"({"link":"h","code":"C","url":"u","interval":0,"expires_in":18446744073709551615})")});
  server.script(POLL, {json_reply(200, PENDING), json_reply(200, PENDING),
                       json_reply(200, R"({"status":"approved","token":"t"})")});
  EXPECT_EQ(login(), std::nullopt);
}

}  // namespace
}  // namespace hand
