#include "state/status_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/state.h"
#include "support/temp_folder.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace hand {
namespace {

using test::TempFolder;

// A core in a temporary folder with a subscriber that sees every published event.
class StatusLog : public ::testing::Test {
 protected:
  TempFolder tmp{"status_log_test"};
  Core core = init_core_state(tmp.path());
  Broadcast<HandEvent>::Receiver rx = core->events.subscribe();

  std::vector<HandEvent> published() {
    std::vector<HandEvent> out;
    for (;;) {
      auto r = rx.try_recv();
      if (r.kind != Broadcast<HandEvent>::Received::Kind::value) {
        EXPECT_NE(r.kind, Broadcast<HandEvent>::Received::Kind::lagged);
        return out;
      }
      out.push_back(std::move(*r.value));
    }
  }

  // The statuses announced since the last call.
  std::vector<Status> announced_statuses() {
    std::vector<Status> out;
    for (auto& ev : published()) {
      if (auto* s = std::get_if<EvStatus>(&ev)) {
        out.push_back(s->status);
      } else {
        ADD_FAILURE() << "unexpected event " << hand_event_json(ev);
      }
    }
    return out;
  }
};

TEST_F(StatusLog, OnlyARealChangeOfStatusIsStoredAndAnnounced) {
  using S = Status;
  struct Step {
    S status;
    bool announced;
  };
  const std::vector<Step> steps = {
      {StatusLoggedOut{}, false},  // the initial status: no token
      {StatusConnecting{3, "refused"}, true},
      {StatusConnecting{3, "refused"}, false},
      {StatusConnecting{3, std::string()}, true},
      {StatusConnecting{3, std::nullopt}, true},  // absent is not the same as empty
      {StatusConnecting{4, std::nullopt}, true},
      {StatusOnline{"dev", "box", std::nullopt}, true},
      {StatusOnline{"dev", "box", "a@b"}, true},  // account absent -> present
      {StatusOnline{"dev", "box", "a@b"}, false},
      {StatusOnline{"dev", "box", std::string()}, true},
      {StatusLinking{"ABCD", "https://x/verify"}, true},
      {StatusLinking{"ABCD", "https://x/verify2"}, true},
      {StatusLoggedOut{}, true},
      {StatusLoggedOut{}, false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    set_status(*core, steps[i].status);
    EXPECT_EQ(status_snapshot(*core), steps[i].status);
    const auto seen = announced_statuses();
    if (steps[i].announced) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], steps[i].status);
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(StatusLog, StatusChangeWithoutSubscriberStillStands) {
  Core quiet = init_core_state(tmp.path());
  set_status(*quiet, StatusConnecting{1, "x"});
  EXPECT_EQ(status_snapshot(*quiet), Status(StatusConnecting{1, "x"}));
}

TEST_F(StatusLog, EntryIsStoredFirstAndAnnouncedWithItsSummaryCut) {
  std::string chinese;
  for (int i = 0; i < 301; ++i) chinese += "汉";
  const std::uint64_t before = now_ms();
  log_activity(*core, "agent", "read", chinese, false, "没有权限");
  const std::uint64_t after = now_ms();

  ASSERT_EQ(core->log.size(), 1u);
  const LogEntry& e = core->log.front();
  EXPECT_EQ(char_count(e.summary), 300u);
  EXPECT_EQ(e.summary.size(), 900u);
  EXPECT_EQ(e.summary, first_chars(chinese, 300));
  EXPECT_EQ(e.by, "agent");
  EXPECT_EQ(e.op, "read");
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, std::optional<std::string>("没有权限"));
  EXPECT_GE(e.at, before);
  EXPECT_LE(e.at, after);

  const auto events = published();
  ASSERT_EQ(events.size(), 1u);
  const auto* ev = std::get_if<EvLog>(&events[0]);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->entry, e);

  // 300 characters exactly are kept whole.
  log_activity(*core, "owner", "x", first_chars(chinese, 300), true, std::nullopt);
  EXPECT_EQ(core->log.front().summary.size(), 900u);
}

TEST_F(StatusLog, LogKeepsTheNewest500NewestFirst) {
  for (int i = 0; i < 501; ++i) log_activity(*core, "system", "op", "entry " + std::to_string(i), true, std::nullopt);
  ASSERT_EQ(core->log.size(), 500u);
  EXPECT_EQ(core->log.front().summary, "entry 500");
  EXPECT_EQ(core->log.back().summary, "entry 1");
  for (const auto& e : core->log) EXPECT_NE(e.summary, "entry 0");

  // Every entry was announced, oldest first.
  const auto events = published();
  ASSERT_EQ(events.size(), 501u);
  EXPECT_EQ(std::get<EvLog>(events.front()).entry.summary, "entry 0");
  EXPECT_EQ(std::get<EvLog>(events.back()).entry.summary, "entry 500");
}

}  // namespace
}  // namespace hand
