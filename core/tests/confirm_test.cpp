// Confirmations: questions published to the user interface, answered by id, timed out.
#include "access/confirm.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_sync.h"
#include "util/clock.h"
#include "util/utf8.h"
#include "support/strings.h"

namespace {

using namespace hand;

using hand::test::repeat;

class ConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timing_scale(1.0);
    core->ui_present.store(true);
  }
  void TearDown() override { set_timing_scale(1.0); }

  std::future<bool> ask(std::string command, std::string reason = "你设置了每条命令都要确认") {
    return asio::co_spawn(rt.executor(), request_confirmation(core, "run", std::move(command), "/work", std::move(reason)),
                          asio::use_future);
  }

  // Waits for the next event (published by the asking task on the runtime).
  HandEvent next_event() {
    auto r = test::run_sync(rt, events.recv());
    EXPECT_EQ(r.kind, Broadcast<HandEvent>::Received::Kind::value);
    return r.value.value_or(EvConfig{});
  }

  ConfirmRequest next_request() {
    const HandEvent ev = next_event();
    const auto* c = std::get_if<EvConfirm>(&ev);
    EXPECT_NE(c, nullptr) << hand_event_json(ev);
    return c ? c->request : ConfirmRequest{};
  }

  // What was published since the last look, without waiting.
  std::vector<HandEvent> published() {
    std::vector<HandEvent> out;
    for (auto r = events.try_recv(); r.kind == Broadcast<HandEvent>::Received::Kind::value; r = events.try_recv()) {
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  static std::vector<std::uint64_t> done_ids(const std::vector<HandEvent>& evs) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : evs) {
      const auto* d = std::get_if<EvConfirmDone>(&e);
      EXPECT_NE(d, nullptr) << hand_event_json(e);
      if (d) ids.push_back(d->id);
    }
    return ids;
  }

  bool waiting(std::uint64_t id) {
    std::lock_guard lock(core->confirms_mu);
    return core->confirms.count(id) == 1;
  }

  Runtime rt{2};
  Core core = std::make_shared<CoreState>();
  Broadcast<HandEvent>::Receiver events = core->events.subscribe();
};

TEST_F(ConfirmTest, AllowAndRefuseWithIdsFromOne) {
  const bool answers[] = {true, false, true};
  std::uint64_t expected_id = 1;
  for (const bool allow : answers) {
    SCOPED_TRACE(expected_id);
    auto result = ask("rm -rf build");
    const ConfirmRequest req = next_request();
    EXPECT_EQ(req, (ConfirmRequest{expected_id, "run", "rm -rf build", "/work", "你设置了每条命令都要确认"}));
    EXPECT_TRUE(waiting(req.id));

    answer_confirmation(*core, req.id, allow);

    EXPECT_EQ(result.get(), allow);
    // One from the answer, one from the asker when its wait ends.
    EXPECT_EQ(done_ids(published()), (std::vector<std::uint64_t>{req.id, req.id}));
    EXPECT_FALSE(waiting(req.id));
    ++expected_id;
  }
}

TEST_F(ConfirmTest, UnansweredQuestionTimesOutAsRefused) {
  set_timing_scale(0.0005);  // 60 s become 30 ms
  auto result = ask("shutdown now");
  const ConfirmRequest req = next_request();

  EXPECT_FALSE(result.get());
  EXPECT_EQ(done_ids(published()), (std::vector<std::uint64_t>{req.id}));
  EXPECT_FALSE(waiting(req.id));

  // A late answer changes nothing but still says the question is done.
  answer_confirmation(*core, req.id, true);
  EXPECT_EQ(done_ids(published()), (std::vector<std::uint64_t>{req.id}));
}

TEST_F(ConfirmTest, WithoutUserInterfaceRefusedAtOnceWithoutTakingAnId) {
  core->ui_present.store(false);

  EXPECT_FALSE(ask("ls").get());

  EXPECT_TRUE(published().empty());
  EXPECT_EQ(core->next_confirm_id.load(), 1u);
  EXPECT_TRUE(core->confirms.empty());

  core->ui_present.store(true);
  auto result = ask("ls");
  EXPECT_EQ(next_request().id, 1u);
  answer_confirmation(*core, 1, false);
  EXPECT_FALSE(result.get());
}

TEST_F(ConfirmTest, TwoQuestionsAtOnceAreAnsweredByTheirIds) {
  auto first = ask("first");
  auto second = ask("second");
  std::map<std::string, std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    const ConfirmRequest req = next_request();
    ids[req.command] = req.id;
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids["first"], ids["second"]);

  answer_confirmation(*core, ids["second"], false);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(waiting(ids["first"]));

  answer_confirmation(*core, ids["first"], true);
  EXPECT_TRUE(first.get());
}

TEST_F(ConfirmTest, AnswerForAnIdNotWaitingOnlyPublishesDone) {
  auto result = ask("make");
  const ConfirmRequest req = next_request();

  answer_confirmation(*core, 99, true);

  EXPECT_EQ(done_ids(published()), (std::vector<std::uint64_t>{99}));
  EXPECT_TRUE(waiting(req.id));

  answer_confirmation(*core, req.id, false);
  EXPECT_FALSE(result.get());
}

struct CutCase {
  std::string name;
  std::string command;
  std::string shown;
  std::size_t chars;
  bool cut;
};

TEST_F(ConfirmTest, LongCommandsAreCutAtCharactersAndSaySo) {
  const std::string reason = "删除文件";
  const std::vector<CutCase> cases{
      // The 4000th character is a three-byte one: it stays whole.
      {"5000 mixed", repeat("a", 3999) + repeat("汉", 1001), repeat("a", 3999) + "汉", 5000, true},
      {"4001 ascii", repeat("b", 4001), repeat("b", 4000), 4001, true},
      {"4000 two-byte", repeat("é", 4000), repeat("é", 4000), 4000, false},
      {"short", "ls -la", "ls -la", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ask(c.command, reason);
    const ConfirmRequest req = next_request();

    EXPECT_EQ(req.command, c.shown);
    EXPECT_TRUE(is_valid_utf8(req.command));
    if (c.cut) {
      EXPECT_EQ(req.reason, reason_with_cut_note(reason, c.chars));
      EXPECT_TRUE(req.reason.starts_with(reason));
      EXPECT_NE(req.reason.find(std::to_string(c.chars)), std::string::npos) << req.reason;
      EXPECT_NE(req.reason.find("4000"), std::string::npos) << req.reason;
    } else {
      EXPECT_EQ(req.reason, reason);
    }

    answer_confirmation(*core, req.id, false);
    EXPECT_FALSE(result.get());
    published();
  }
}

}  // namespace
