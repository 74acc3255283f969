// The dispatch of the server's text messages: calls under the limit of 32, the small
// handlers, and what is ignored.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "state/atomic_file.h"
#include "ops/call.h"
#include "report/outbox.h"
#include "support/agent_env.h"
#include "support/fake_tunnel_server.h"
#include "support/live_session.h"
#include "support/session_harness.h"
#include "runtime/op_slots.h"
#include "util/utf8.h"
#include "support/strings.h"

namespace {

using hand::Json;
using hand::OpCall;
using hand::OpSlot;
using hand::OutboundSender;
using hand::test::SessionHarness;

using hand::test::repeat;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds every call it is handed open, with its slot, until the test lets it go.
class HeldCalls {
 public:
  HeldCalls() {
    hand::set_call_test_hook([this](OpCall call, hand::Core, OutboundSender, OpSlot slot) -> hand::asio::awaitable<void> {
      // Notified under the lock: a waiter that sees the call may end the test and destroy
      // the condition at once.
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      slots_.push_back(std::move(slot));
      cv_.notify_all();
      co_return;
    });
  }
  ~HeldCalls() {
    hand::set_call_test_hook({});
    release_all();
  }
  // Waits until `n` calls have reached the hook and returns them.
  std::vector<OpCall> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, hand::test::HANG_GUARD, [&] { return calls_.size() >= n; }))
        << "only " << calls_.size() << " calls started";
    return calls_;
  }
  void release_one() {
    std::lock_guard lock(mu_);
    if (!slots_.empty()) slots_.pop_back();
  }
  void release_all() {
    std::lock_guard lock(mu_);
    slots_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OpCall> calls_;
  std::vector<OpSlot> slots_;
};

const std::string BUSY_33 =
    R"({"code":"busy","error":"这台电脑上同时进行的操作太多(最多 32 个),请等前面的做完再试","id":33,"ok":false,"t":"result"})";

class DispatchTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(all_slots_back()); }
  // A call holds its slot until its reply is queued: the slot is back a moment after the reply.
  static bool all_slots_back() {
    return hand::test::eventually([] { return hand::free_op_slots() == hand::MAX_CONCURRENT_OPS; });
  }
  std::size_t log_size() {
    std::lock_guard lock(h.core->log_mu);
    return h.core->log.size();
  }
  SessionHarness h;
};

TEST_F(DispatchTest, PingIsAnsweredWithExactlyPong) {
  EXPECT_FALSE(h.text(R"({"t":"ping","id":3})"));
  const auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, hand::OutboundMessage::Kind::text);
  EXPECT_EQ(out[0].data, R"({"t":"pong"})");
}

// The pong takes its place in line, a full queue's too: it waits for room and leaves last.
TEST_F(DispatchTest, APongLeavesBehindEverythingQueuedBeforeItsPing) {
  const auto queued = [](std::size_t i) { return hand::text_message(Json{{"n", i}, {"t", "queued"}}); };
  for (std::size_t i = 0; i < hand::OUTBOUND_QUEUE_CAPACITY; ++i) ASSERT_TRUE(h.session.sender.try_send(queued(i)));
  auto ping = hand::asio::co_spawn(
      h.runtime.executor(),
      [](hand::TunnelSession& session) -> hand::asio::awaitable<std::optional<hand::SessionEnd>> {
        std::string text = R"({"t":"ping"})";
        co_return co_await hand::handle_text_message(session, text);
      }(h.session),
      hand::asio::use_future);
  for (std::size_t i = 0; i < hand::OUTBOUND_QUEUE_CAPACITY; ++i) {
    const auto m = h.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, queued(i).data);
  }
  const auto last = h.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, R"({"t":"pong"})");
  ASSERT_TRUE(hand::test::ready_within(ping, hand::test::HANG_GUARD));
  EXPECT_FALSE(ping.get());
}

TEST_F(DispatchTest, NulByteMakesTheTextInvalid) {
  for (const std::string& in : {std::string(R"({"t":"ping"})") + '\0', std::string(R"({"t":"ping"})") + '\0' + "junk",
                                std::string(R"({"t":"ping","x":")") + '\0' + "\"}"}) {
    EXPECT_FALSE(h.text(in));
  }
  EXPECT_TRUE(h.drain().empty());
  // An escaped NUL is an ordinary character of a string.
  EXPECT_FALSE(h.text(R"({"t":"ping","x":"a\u0000b"})"));
  EXPECT_EQ(h.drain_texts(), std::vector<std::string>{R"({"t":"pong"})"});
  EXPECT_EQ(hand::parse_json(R"("a\u0000b")"), Json(std::string("a\0b", 3)));
}

TEST_F(DispatchTest, CallBeyondTheLimitsIsAnsweredFromItsEnvelope) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string many = "[";
  for (std::size_t i = 0; i < hand::MAX_JSON_VALUES; ++i) many += "0,";
  many += "0]";
  const std::string reply = R"({"code":"bad_request","error":")" + std::string(hand::MSG_CALL_TOO_LARGE) + R"(","id":)";
  struct Case {
    std::string text;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {R"({"t":"call","id":5,"op":"ls","args":)" + deep + "}", {reply + R"(5,"ok":false,"t":"result"})"}},
      {R"( { "args" : {"a":)" + deep + R"(}, "op":"x", "id" : 6 , "t" : "call" } )", {reply + R"(6,"ok":false,"t":"result"})"}},
      {R"({"t":"call","id":7,"args":)" + many + "}", {reply + R"(7,"ok":false,"t":"result"})"}},
      {R"({"t":"call","id":8,"op":"write","args":{"content":")" + std::string(hand::TEXT_MESSAGE_MAX, 'a') + R"("}})",
       {reply + R"(8,"ok":false,"t":"result"})"}},
      // Without a readable envelope nothing can be answered.
      {R"({"t":"call","args":)" + deep + "}", {}},
      {R"({"t":"ping","args":)" + deep + "}", {}},
      {R"({"t":"call","id":)" + deep + "}", {}},
      {R"({"t":"call","id":9,"args":)" + deep, {}},
      {R"({"t":"call","id":9,"args":)" + deep + "} x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(h.text(c.text));
    EXPECT_EQ(h.drain_texts(), c.out) << c.text.substr(0, 80);
  }
  EXPECT_TRUE(all_slots_back());
}

TEST_F(DispatchTest, RevokedEndsTheSession) {
  const auto end = h.text(R"({"t":"revoked"})");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, hand::SessionEnd::Kind::revoked);
  EXPECT_EQ(end->text, "这台电脑已经在网页上被移除");
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, UnknownAndMalformedMessagesAreIgnoredWithoutATrace) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::vector<std::string> inputs = {
      "not json",
      "",
      R"({"t":"call","id":1)",
      "[1,2,3]",
      R"("ping")",
      "{}",
      R"({"t":5})",
      R"({"t":"foo","id":1})",
      R"({"t":"hello_ok","device":{"id":"d","name":"n"}})",
      R"({"t":"hello_err","error":"x","code":"y"})",
      R"({"t":"PING"})",
      "{\"t\":\"ping\",\"x\":\"\xff\xfe\"}",
      R"({"t":"call","args":)" + deep + "}",
      deep,
  };
  for (const auto& in : inputs) {
    EXPECT_FALSE(h.text(in)) << in.substr(0, 60);
  }
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(log_size(), 0u);
}

TEST_F(DispatchTest, CallFieldsFollowTheRules) {
  struct Case {
    std::string message;
    std::uint32_t id;
    std::string op;
    std::string by;
    Json args;
  };
  const std::vector<Case> cases = {
      {R"({"t":"call","id":7,"op":"ls"})", 7, "ls", "agent", Json::object()},
      {R"({"t":"call","id":1,"op":"ls","by":"owner","args":{"path":"/"}})", 1, "ls", "owner", Json{{"path", "/"}}},
      {R"({"t":"call","id":1,"op":"ls","by":"Owner"})", 1, "ls", "agent", Json::object()},
      {R"({"t":"call","id":1,"op":"ls","by":true})", 1, "ls", "agent", Json::object()},
      {R"({"t":"call","id":1,"op":"ls","args":null})", 1, "ls", "agent", Json(nullptr)},
      {R"({"t":"call","id":1,"op":"ls","args":[1,"a"]})", 1, "ls", "agent", Json::array({1, "a"})},
      {R"({"t":"call","id":-1,"op":"ls"})", 0, "ls", "agent", Json::object()},
      {R"({"t":"call","id":2.5,"op":"ls"})", 0, "ls", "agent", Json::object()},
      {R"({"t":"call","id":"7","op":"ls"})", 0, "ls", "agent", Json::object()},
      {R"({"t":"call","id":4294967297,"op":"ls"})", 1, "ls", "agent", Json::object()},
      {R"({"t":"call","id":4294967295,"op":5})", 4294967295u, "", "agent", Json::object()},
      {R"({"t":"call"})", 0, "", "agent", Json::object()},
  };
  HeldCalls held;
  for (const auto& c : cases) EXPECT_FALSE(h.text(c.message));
  const auto calls = held.wait_for(cases.size());
  ASSERT_EQ(calls.size(), cases.size());
  // Started as separate tasks: match them by message, not by the order they reached the hook.
  std::vector<bool> matched(cases.size(), false);
  for (const auto& call : calls) {
    bool found = false;
    for (std::size_t i = 0; i < cases.size() && !found; ++i) {
      const auto& c = cases[i];
      if (!matched[i] && call.id == c.id && call.op == c.op && call.by == c.by && call.args == c.args) {
        matched[i] = found = true;
      }
    }
    EXPECT_TRUE(found) << "unexpected call " << call.id << " " << call.op << " " << call.by << " " << call.args;
  }
  held.release_all();
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, UnservedCallIsRefusedAndItsSlotGoesBack) {
  EXPECT_FALSE(h.text(R"({"t":"call","id":9,"op":"foo","args":{"path":"/x"}})"));
  const auto reply = h.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, R"({"code":"bad_request","error":"不支持的操作:foo","id":9,"ok":false,"t":"result"})");
  EXPECT_TRUE(all_slots_back());
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, TheThirtyThirdCallIsBusyUntilASlotIsFree) {
  HeldCalls held;
  for (int i = 1; i <= 33; ++i) {
    EXPECT_FALSE(h.text(R"({"t":"call","op":"ls","id":)" + std::to_string(i) + "}"));
  }
  EXPECT_EQ(h.drain_texts(), std::vector<std::string>{BUSY_33});
  EXPECT_EQ(held.wait_for(32).size(), 32u);
  EXPECT_EQ(log_size(), 0u);

  // The slots are the process's, not the session's: a second session meets the same limit.
  auto [tx2, rx2] = hand::make_outbound_queue();
  hand::TunnelSession second{h.core, tx2};
  EXPECT_FALSE(h.run(hand::handle_text_message(second, R"({"t":"call","op":"ls","id":33})")));
  const auto busy = h.run(rx2.recv());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->data, BUSY_33);

  held.release_one();
  EXPECT_FALSE(h.text(R"({"t":"call","op":"ls","id":34})"));
  const auto calls = held.wait_for(33);
  ASSERT_EQ(calls.size(), 33u);
  EXPECT_EQ(calls.back().id, 34u);
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, JobAckRewritesPendingEventsOnlyWhenSomethingWasRemoved) {
  const auto file = h.core->data_dir / hand::PENDING_EVENTS_FILE;
  {
    std::lock_guard lock(h.core->outbox_mu);
    h.core->outbox = {Json{{"job", "a"}, {"n", 1}}, Json{{"job", "b"}, {"n", 2}}, Json{{"n", 3}},
                      Json{{"job", "a"}, {"n", 4}}, Json{{"job", 5}, {"n", 5}}};
  }
  {
    std::ofstream(file) << "untouched";
  }
  const auto before = hand::write_sequence();
  EXPECT_FALSE(h.text(R"({"t":"job_ack","job":"zzz"})"));
  EXPECT_FALSE(h.text(R"({"t":"job_ack","job":5})"));
  EXPECT_FALSE(h.text(R"({"t":"job_ack"})"));
  EXPECT_EQ(read_text(file), "untouched");

  EXPECT_FALSE(h.text(R"({"t":"job_ack","job":"a"})"));
  // One rewrite: exactly one sequence number was taken since `before`.
  EXPECT_EQ(hand::write_sequence(), before + 2);
  const auto written = hand::parse_json(read_text(file));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, Json::parse(R"([{"job":"b","n":2},{"n":3},{"job":5,"n":5}])"));
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, RenamedStoresTheCutNameAndLogsIt) {
  const std::string name70 = repeat("名", 70);
  struct Case {
    std::string name;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {name70, repeat("名", 60)},
      {" 书房 电脑 ", " 书房 电脑 "},
  };
  hand::set_status(*h.core, hand::StatusOnline{"dev-1", "old", std::string("acc")});
  for (const auto& c : cases) {
    EXPECT_FALSE(h.text(Json{{"t", "renamed"}, {"name", c.name}}.dump()));
    EXPECT_EQ(hand::config_snapshot(*h.core).device_name, c.stored);
    EXPECT_EQ(hand::status_snapshot(*h.core), hand::Status(hand::StatusOnline{"dev-1", c.stored, std::string("acc")}));
    std::lock_guard lock(h.core->log_mu);
    ASSERT_FALSE(h.core->log.empty());
    const auto& e = h.core->log.front();
    EXPECT_EQ(e.by, "owner");
    EXPECT_EQ(e.op, "rename");
    EXPECT_EQ(e.summary, "本机名改成「" + c.stored + "」");
    EXPECT_TRUE(e.ok);
    EXPECT_FALSE(e.error.has_value());
  }
  // The stored name reached the file, too.
  const auto saved = hand::parse_json(read_text(h.core->data_dir / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["device_name"], " 书房 电脑 ");
}

TEST_F(DispatchTest, RenamedWithoutAUsableNameChangesNothing) {
  const std::string before = hand::config_snapshot(*h.core).device_name;
  for (const char* m : {R"({"t":"renamed","name":"   "})", R"({"t":"renamed","name":"\u3000\t"})",
                        R"({"t":"renamed","name":""})", R"({"t":"renamed","name":7})", R"({"t":"renamed"})"}) {
    EXPECT_FALSE(h.text(m));
  }
  EXPECT_EQ(hand::config_snapshot(*h.core).device_name, before);
  EXPECT_EQ(log_size(), 0u);
}

TEST_F(DispatchTest, RenamedLeavesAStatusThatIsNotOnlineAlone) {
  hand::set_status(*h.core, hand::StatusConnecting{2, std::string("x")});
  EXPECT_FALSE(h.text(R"({"t":"renamed","name":"书房"})"));
  EXPECT_EQ(hand::config_snapshot(*h.core).device_name, "书房");
  EXPECT_EQ(hand::status_snapshot(*h.core), hand::Status(hand::StatusConnecting{2, std::string("x")}));
}

TEST_F(DispatchTest, RenameErrIsLoggedWithItsTextOrTheDefault) {
  const std::string long_error = repeat("错", 250);
  struct Case {
    std::string message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"t":"rename_err"})", "改名失败"},
      {R"({"t":"rename_err","error":false})", "改名失败"},
      {R"({"t":"rename_err","error":"名字已被占用"})", "名字已被占用"},
      {Json{{"t", "rename_err"}, {"error", long_error}}.dump(), repeat("错", 200)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(h.text(c.message));
    std::lock_guard lock(h.core->log_mu);
    ASSERT_FALSE(h.core->log.empty());
    EXPECT_EQ(h.core->log.front(), (hand::LogEntry{h.core->log.front().at, "owner", "rename", "改名", false, c.error}));
  }
  EXPECT_TRUE(h.drain().empty());
}

TEST_F(DispatchTest, NotifyIsCleanedAndPublished) {
  auto events = h.core->events.subscribe();
  const std::string title = repeat("标", 50) + "\n" + repeat("题", 49);  // 100 characters
  struct Case {
    Json message;
    hand::EvNotify expected;
  };
  const std::vector<Case> cases = {
      {Json{{"t", "notify"}, {"title", title}, {"body", "b"}, {"link", "c:12345"}},
       {repeat("标", 50) + repeat("题", 30), "b", "c:12345"}},
      {Json{{"t", "notify"}, {"title", "t"}, {"link", "https:x"}}, {"t", "", ""}},
      {Json{{"t", "notify"}, {"body", 5}, {"link", "s:" + std::string(36, 'a')}}, {"", "", "s:" + std::string(36, 'a')}},
      {Json{{"t", "notify"}, {"title", "a\u0085b\u00a0c\u007f\td\u009f"}, {"body", repeat("b", 201)}, {"link", "hand"}},
       {"ab\u00a0cd", repeat("b", 200), "hand"}},
      {Json{{"t", "notify"}, {"link", "c:" + std::string(59, '1')}}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(h.text(c.message.dump()));
    auto r = events.try_recv();
    ASSERT_TRUE(r.value) << c.message;
    const auto* n = std::get_if<hand::EvNotify>(&*r.value);
    ASSERT_NE(n, nullptr) << c.message;
    EXPECT_EQ(n->title, c.expected.title);
    EXPECT_EQ(n->body, c.expected.body);
    EXPECT_EQ(n->link, c.expected.link);
  }
  EXPECT_EQ(events.try_recv().kind, decltype(events.try_recv())::Kind::empty);
  EXPECT_TRUE(h.drain().empty());
  EXPECT_EQ(log_size(), 0u);
}

// The same through a real session on a WebSocket.
class DispatchThroughSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live.start(env);
    conn = live.conn;
  }
  void TearDown() override { live.stop(); }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    for (const auto& m : conn->messages()) n += m.type() == type;
    return n;
  }
  // A ping answered: everything sent before it has been dispatched.
  void sync(std::size_t pongs_before) {
    conn->send_json(Json{{"t", "ping"}});
    EXPECT_TRUE(hand::test::eventually([&] { return count("pong") == pongs_before + 1; }));
  }
  hand::test::AgentEnv env;
  hand::test::LiveSession live;
  std::shared_ptr<hand::test::FakeConnection> conn;
};

TEST_F(DispatchThroughSessionTest, PingIsAnsweredWithExactlyPongAndRevokedEndsTheSession) {
  conn->send_text(R"({"t":"ping","id":3})");
  const auto pong = conn->wait_for_type("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, hand::test::ReceivedMessage::Kind::text);
  EXPECT_EQ(pong->data, R"({"t":"pong"})");

  conn->send_text(R"({"t":"revoked"})");
  ASSERT_TRUE(hand::test::ready_within(live.session, hand::test::HANG_GUARD));
  const auto end = live.session.get();
  EXPECT_EQ(end.kind, hand::SessionEnd::Kind::revoked);
  EXPECT_EQ(end.text, "这台电脑已经在网页上被移除");
}

TEST_F(DispatchThroughSessionTest, TheThirtyThirdCallIsBusy) {
  HeldCalls held;
  for (int i = 1; i <= 33; ++i) conn->send_text(R"({"t":"call","op":"ls","id":)" + std::to_string(i) + "}");
  const auto busy = conn->wait_for_type("result");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->data, BUSY_33);
  sync(0);
  EXPECT_EQ(count("result"), 1u);
  EXPECT_EQ(held.wait_for(32).size(), 32u);

  held.release_one();
  conn->send_text(R"({"t":"call","op":"ls","id":34})");
  const auto calls = held.wait_for(33);
  ASSERT_EQ(calls.size(), 33u);
  EXPECT_EQ(calls.back().id, 34u);
  sync(1);
  EXPECT_EQ(count("result"), 1u);
}

// A call that keeps its thread (CPU work, a large reply being built) holds up neither the
// session's reading and answering nor the start of other calls.
TEST_F(DispatchThroughSessionTest, ACallThatHoldsItsThreadHoldsUpNeitherPongsNorOtherCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  std::vector<std::uint32_t> started;
  std::size_t finished = 0;
  hand::set_call_test_hook([&](OpCall call, hand::Core, OutboundSender, OpSlot) -> hand::asio::awaitable<void> {
    std::unique_lock lock(mu);
    started.push_back(call.id);
    cv.notify_all();
    // Blocks its thread without ever yielding to the runtime.
    if (call.id == 1) cv.wait_for(lock, hand::test::HANG_GUARD, [&] { return let_go; });
    ++finished;
    cv.notify_all();
    co_return;
  });
  auto started_count = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= n; });
  };
  conn->send_text(R"({"t":"call","op":"ls","id":1})");
  ASSERT_TRUE(started_count(1));

  conn->send_json(Json{{"t", "ping"}});
  const auto pong = conn->wait_for_type("pong", std::chrono::seconds(10));
  conn->send_text(R"({"t":"call","op":"ls","id":2})");
  const bool second = started_count(2);
  {
    std::unique_lock lock(mu);
    let_go = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, hand::test::HANG_GUARD, [&] { return finished == started.size() && finished >= 1; }));
  }
  hand::set_call_test_hook({});
  EXPECT_TRUE(pong) << "the pong waited for the call";
  EXPECT_TRUE(second) << "the second call waited for the first";
}

TEST(CleanTextField, RemovesControlCharactersAndCountsCharacters) {
  const Json obj = Json::parse(R"({"a":"\u0000x\u001fy\u0080z\u00a0","b":"中文字符","n":1,"e":""})");
  EXPECT_EQ(hand::clean_text_field(obj, "a", 10), "xyz\u00a0");
  EXPECT_EQ(hand::clean_text_field(obj, "a", 2), "xy");
  EXPECT_EQ(hand::clean_text_field(obj, "b", 3), "中文字");
  EXPECT_EQ(hand::clean_text_field(obj, "n", 3), "");
  EXPECT_EQ(hand::clean_text_field(obj, "missing", 3), "");
  EXPECT_EQ(hand::clean_text_field(obj, "e", 3), "");
  EXPECT_EQ(hand::clean_text_field(Json::array({"a"}), "a", 3), "");
}

}  // namespace
