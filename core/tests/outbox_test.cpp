#include "report/outbox.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/atomic_file.h"
#include "state/state.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"
#include "net/outbound.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::drain_outbound;
using test::read_bytes;
using test::run_sync;
using test::TempFolder;
using test::write_bytes;

constexpr const char* MARKER = "untouched marker";

Json event_of(const std::string& job, int exit_code = 0) { return Json{{"job", job}, {"exit_code", exit_code}}; }

class Outbox : public ::testing::Test {
 protected:
  Runtime rt{2};
  TempFolder tmp{"outbox_test"};
  Core core = init_core_state(tmp / "data");
  fs::path file = core->data_dir / PENDING_EVENTS_FILE;

  void store_device(std::optional<std::string> id) {
    std::unique_lock lock(core->config_mu);
    core->config.device_id = std::move(id);
  }

  std::optional<Json> file_content() {
    const auto text = read_bytes(file);
    if (!text) return std::nullopt;
    return parse_json(*text);
  }

  Json memory() {
    std::lock_guard lock(core->outbox_mu);
    return Json(core->outbox);
  }

  // The outbox as a file loaded at start-up could have left it.
  void preload(std::vector<Json> events) {
    std::lock_guard lock(core->outbox_mu);
    core->outbox = std::move(events);
  }

  static std::vector<std::string> texts(const std::vector<OutboundMessage>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      EXPECT_EQ(m.kind, OutboundMessage::Kind::text);
      out.push_back(m.data);
    }
    return out;
  }

  static std::string message_for(const Json& stored) { return to_json_text(Json{{"event", stored}, {"t", "job_done"}}); }
};

TEST_F(Outbox, KeepsTheNewest200InMemoryAndFile) {
  for (int i = 0; i <= 200; ++i) record_job_done(*core, event_of("j" + std::to_string(i)));
  const Json now = memory();
  ASSERT_EQ(now.size(), 200u);
  EXPECT_EQ(now.front()["job"], "j1");
  EXPECT_EQ(now.back()["job"], "j200");
  EXPECT_EQ(file_content(), std::optional<Json>(now));
}

TEST_F(Outbox, SameJobReplacesTheOlderEventAtTheEnd) {
  record_job_done(*core, event_of("a", 1));
  record_job_done(*core, event_of("b"));
  record_job_done(*core, Json{{"exit_code", 3}});                 // no job
  record_job_done(*core, Json{{"job", 17}, {"exit_code", 4}});    // job not text
  record_job_done(*core, event_of("a", 2));
  record_job_done(*core, Json{{"exit_code", 3}});                 // stays beside the other one

  const Json expected = Json::parse(R"([
    {"job":"b","exit_code":0,"device_id":null},
    {"exit_code":3,"device_id":null},
    {"job":17,"exit_code":4,"device_id":null},
    {"job":"a","exit_code":2,"device_id":null},
    {"exit_code":3,"device_id":null}])");
  EXPECT_EQ(memory(), expected);
  EXPECT_EQ(file_content(), std::optional<Json>(expected));
}

TEST_F(Outbox, EventCarriesTheStoredDeviceIdOrNull) {
  record_job_done(*core, Json{{"job", "x"}, {"device_id", "forged"}});
  store_device("dev-A");
  record_job_done(*core, Json{{"job", "y"}, {"device_id", "forged"}});
  record_job_done(*core, Json{{"job", "z"}});
  EXPECT_EQ(memory(), Json::parse(R"([{"job":"x","device_id":null},{"job":"y","device_id":"dev-A"},
                                     {"job":"z","device_id":"dev-A"}])"));
}

TEST_F(Outbox, OfflineRecordingOnlyWritesOnlineRecordingAlsoSends) {
  auto [tx, rx] = make_outbound_queue();
  store_device("dev-A");
  record_job_done(*core, event_of("offline"));
  EXPECT_EQ(file_content(), std::optional<Json>(memory()));

  core->outbound = std::make_shared<OutboundSender>(tx);
  record_job_done(*core, event_of("online", 5));
  EXPECT_EQ(texts(drain_outbound(rt, tx, rx)),
            std::vector<std::string>{R"({"event":{"device_id":"dev-A","exit_code":5,"job":"online"},"t":"job_done"})"});
  EXPECT_EQ(memory().size(), 2u) << "sending does not remove: only job_ack does";
  EXPECT_EQ(file_content(), std::optional<Json>(memory()));
}

TEST_F(Outbox, FullOrClosedQueueDropsOnlyTheMessage) {
  auto [tx, rx] = make_outbound_queue(1);
  ASSERT_TRUE(tx.try_send(text_message(Json("filler"))));
  core->outbound = std::make_shared<OutboundSender>(tx);
  record_job_done(*core, event_of("a"));
  EXPECT_EQ(memory().size(), 1u);
  EXPECT_EQ(file_content(), std::optional<Json>(memory()));

  auto first = run_sync(rt, rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"("filler")");
  EXPECT_TRUE(drain_outbound(rt, tx, rx).empty()) << "the dropped message came later after all";

  rx.close();
  record_job_done(*core, event_of("b"));
  EXPECT_EQ(memory().size(), 2u);
  EXPECT_EQ(file_content(), std::optional<Json>(memory()));
}

TEST_F(Outbox, ResendDropsOtherDevicesAndRewritesTheFileThenSendsTheRest) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::size_t> kept;  // indexes into the events below
  };
  const std::vector<Json> events = {
      Json::parse(R"({"job":"0","device_id":"dev-A"})"),
      Json::parse(R"({"job":"1","device_id":"dev-B"})"),
      Json::parse(R"({"job":"2","device_id":null})"),
      Json::parse(R"({"job":"3"})"),
      Json::parse(R"("not an object")"),
      Json::parse(R"({"job":"5","device_id":5})"),
  };
  const std::vector<Case> cases = {
      {"dev-A", {0, 2, 3, 4}},
      {"dev-B", {1, 2, 3, 4}},
      {std::nullopt, {2, 3, 4, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.value_or("(no device)"));
    auto [tx, rx] = make_outbound_queue();
    store_device(k.stored);
    preload(events);
    write_bytes(file, MARKER);

    resend_outbox(*core, tx);

    Json kept = Json::array();
    std::vector<std::string> expected_msgs;
    for (std::size_t i : k.kept) {
      kept.push_back(events[i]);
      expected_msgs.push_back(message_for(events[i]));
    }
    EXPECT_EQ(memory(), kept);
    EXPECT_EQ(file_content(), std::optional<Json>(kept));
    EXPECT_EQ(texts(drain_outbound(rt, tx, rx)), expected_msgs);
  }
}

TEST_F(Outbox, ResendThatDropsNothingLeavesTheFileAlone) {
  store_device("dev-A");
  preload({Json::parse(R"({"job":"a","device_id":"dev-A"})"), Json::parse(R"({"job":"b","device_id":null})")});
  write_bytes(file, MARKER);
  auto [tx, rx] = make_outbound_queue();

  resend_outbox(*core, tx);
  EXPECT_EQ(read_bytes(file), std::optional<std::string>(MARKER));
  EXPECT_EQ(texts(drain_outbound(rt, tx, rx)),
            (std::vector<std::string>{R"({"event":{"device_id":"dev-A","job":"a"},"t":"job_done"})",
                                      R"({"event":{"device_id":null,"job":"b"},"t":"job_done"})"}));

  // An empty outbox sends nothing and writes nothing either.
  preload({});
  resend_outbox(*core, tx);
  EXPECT_EQ(read_bytes(file), std::optional<std::string>(MARKER));
  EXPECT_TRUE(drain_outbound(rt, tx, rx).empty());
}

TEST_F(Outbox, ResendOfferingMoreThanTheQueueHoldsKeepsEveryEvent) {
  auto [tx, rx] = make_outbound_queue(2);
  preload({event_of("a"), event_of("b"), event_of("c")});
  resend_outbox(*core, tx);  // "a" and "b" fit, "c" is dropped without waiting
  EXPECT_EQ(memory().size(), 3u);
  auto m1 = run_sync(rt, rx.recv());
  auto m2 = run_sync(rt, rx.recv());
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->data, message_for(event_of("a")));
  EXPECT_EQ(m2->data, message_for(event_of("b")));
  EXPECT_TRUE(drain_outbound(rt, tx, rx).empty());
}

TEST_F(Outbox, AcknowledgementRemovesEveryEventOfTheJobWithOneRewrite) {
  preload({event_of("a", 1), event_of("b"), event_of("a", 2), Json("not an object")});
  write_bytes(file, MARKER);

  EXPECT_FALSE(acknowledge_job(*core, "nope"));
  EXPECT_EQ(read_bytes(file), std::optional<std::string>(MARKER)) << "a miss writes nothing";
  EXPECT_EQ(memory().size(), 4u);

  const std::uint64_t before = write_sequence();
  EXPECT_TRUE(acknowledge_job(*core, "a"));
  EXPECT_EQ(write_sequence(), before + 2) << "one rewrite, one sequence number";
  const Json expected = Json::array({event_of("b"), Json("not an object")});
  EXPECT_EQ(memory(), expected);
  EXPECT_EQ(file_content(), std::optional<Json>(expected));
}

TEST(OutboxWithoutFolder, ListKeepsChangingWhenTheFileCannotBeWritten) {
  TempFolder tmp{"outbox_test"};
  write_bytes(tmp / "plain-file", "x");
  const Core core = init_core_state(tmp / "plain-file" / "data");
  record_job_done(*core, event_of("a"));
  record_job_done(*core, event_of("b"));
  EXPECT_TRUE(acknowledge_job(*core, "a"));
  std::lock_guard lock(core->outbox_mu);
  ASSERT_EQ(core->outbox.size(), 1u);
  EXPECT_EQ(core->outbox[0]["job"], "b");
}

TEST_F(Outbox, FileIsPrivate) {
  record_job_done(*core, event_of("a"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace hand
