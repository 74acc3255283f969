// The settings-change tail: pause side effects, saving, announcing, and racing changes,
// observed through a real outbound queue, the event broadcast and the real "config.json".
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sessions/job.h"
#include "state/state.h"
#include "support/run_sync.h"
#include "sessions/terminal.h"
#include "transfer/chunks.h"
#include "net/outbound.h"

namespace {

namespace fs = std::filesystem;
using namespace hand;

constexpr std::string_view SCREEN_RESET = "\x1b[0m\x1b[H\x1b[2J";

using test::read_bytes;

std::uint32_t frame_id(const OutboundMessage& m) {
  const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m.data[i])); };
  return b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
}

class SettingsTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    core = init_core_state(base / "data");
    events.emplace(core->events.subscribe());
  }

  void go_online() {
    std::lock_guard lock(core->outbound_mu);
    core->outbound = std::make_shared<OutboundSender>(queue.first);
  }

  void start_paused() {
    {
      std::unique_lock lock(core->config_mu);
      core->config.paused = true;
    }
    core->paused.store(true);
  }

  std::shared_ptr<Terminal> add_terminal(std::uint32_t sid, bool watched) {
    auto t = std::make_shared<Terminal>();
    t->sid = sid;
    t->title = "t" + std::to_string(sid);
    t->watched.store(watched);
    std::lock_guard lock(core->terms_mu);
    core->terms[sid] = t;
    return t;
  }

  std::shared_ptr<Job> add_job(std::uint32_t sid, bool watched, std::string command = "true") {
    auto j = std::make_shared<Job>();
    j->sid = sid;
    j->key = std::to_string(sid) + "-1";
    j->command = std::move(command);
    j->watched.store(watched);
    std::lock_guard lock(core->jobs_mu);
    core->jobs[sid] = j;
    return j;
  }

  // Every event published since the fixture subscribed (or since the last call).
  std::vector<HandEvent> take_events() {
    std::vector<HandEvent> out;
    for (;;) {
      auto r = events->try_recv();
      if (r.kind != Broadcast<HandEvent>::Received::Kind::value) return out;
      out.push_back(std::move(*r.value));
    }
  }

  static int count_config_events(const std::vector<HandEvent>& evs) {
    int n = 0;
    for (const auto& e : evs) n += std::holds_alternative<EvConfig>(e) ? 1 : 0;
    return n;
  }

  std::vector<OutboundMessage> sent() { return test::drain_outbound(rt, queue.first, queue.second); }

  std::optional<Config> saved() {
    auto text = read_bytes(core->data_dir / "config.json");
    if (!text) return std::nullopt;
    return parse_config(*text);
  }

  static bool is_info(const OutboundMessage& m) {
    if (m.kind != OutboundMessage::Kind::text) return false;
    auto j = parse_json(m.data);
    return j && j->is_object() && j->value("t", "") == "info";
  }

  Runtime rt{2};
  std::pair<OutboundSender, OutboundReceiver> queue = make_outbound_queue();
  hand::test::TempFolder tmp{"settings_test"};
  fs::path base;
  Core core;
  std::optional<Broadcast<HandEvent>::Receiver> events;
};

TEST_F(SettingsTailTest, PauseOnAbortsOutboundAndStopsInboundTransfers) {
  auto control = std::make_shared<TransferControl>();
  auto woken = control->waiters.listen(rt.executor());
  core->transfer_controls[7] = control;

  auto [chunk_tx, chunk_rx] = make_chunk_channel();
  auto inbound = std::make_shared<InboundTransfer>();
  inbound->chunk_tx = std::move(chunk_tx);
  const std::shared_ptr<InboundFlow> flow = inbound->flow;
  core->inbound_transfers[8] = std::move(inbound);

  EXPECT_FALSE(apply_settings_change(*core, [](Config& c) { c.paused = true; }));

  EXPECT_TRUE(control->aborted.load());
  EXPECT_TRUE(woken.fired());
  // The outbound transfer removes its own entry when it ends; the tail leaves it.
  EXPECT_EQ(core->transfer_controls.count(7), 1u);
  EXPECT_TRUE(core->inbound_transfers.empty());
  // The entry was released, not kept alive somewhere.
  EXPECT_EQ(flow.use_count(), 1);

  auto msg = chunk_rx.recv();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->kind, ChunkMessage::Kind::stop);
  EXPECT_EQ(flow->stop_reason.load(), STOP_PAUSED);
  EXPECT_TRUE(core->paused.load());
  ASSERT_TRUE(saved());
  EXPECT_TRUE(saved()->paused);

  // Already paused: a second "on" finds nothing to abort.
  auto later = std::make_shared<TransferControl>();
  core->transfer_controls[9] = later;
  EXPECT_FALSE(apply_settings_change(*core, [](Config& c) { c.paused = true; }));
  EXPECT_FALSE(later->aborted.load());
}

TEST_F(SettingsTailTest, PauseOffOnlineResendsWatchedScreensTerminalsFirstThenInfo) {
  start_paused();
  auto t2 = add_terminal(2, true);
  add_terminal(4, false);
  auto t6 = add_terminal(6, true);
  auto job = add_job(3, true, "echo a\r\nb\nc");
  {
    std::lock_guard lock(job->screen_mu);
    job->screen.append("a\r\n");
  }
  add_job(5, false);
  go_online();

  EXPECT_FALSE(apply_settings_change(*core, [](Config& c) { c.paused = false; }));

  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 4u);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(msgs[i].kind, OutboundMessage::Kind::binary);
    EXPECT_EQ(msgs[i].data[0], 2);
    EXPECT_TRUE(std::string_view(msgs[i].data).substr(5).starts_with(SCREEN_RESET));
    ids.push_back(frame_id(msgs[i]));
  }
  // Terminals first (in sid order), even though the job's sid lies between them.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 6, 3}));
  EXPECT_EQ(msgs[2].data.substr(5),
            "\x1b[0m\x1b[H\x1b[2J\x1b[90m$ echo a\r\r\nb\r\nc\x1b[0m\r\n"
            "a\r\n");
  EXPECT_TRUE(is_info(msgs[3]));
  EXPECT_FALSE(parse_json(msgs[3].data)->at("info").at("paused").get<bool>());
  EXPECT_FALSE(core->paused.load());
  EXPECT_EQ(count_config_events(take_events()), 1);
}

TEST_F(SettingsTailTest, PauseOffWhileOfflineSendsNothing) {
  start_paused();
  add_terminal(1, true);
  add_job(2, true);

  EXPECT_FALSE(apply_settings_change(*core, [](Config& c) { c.paused = false; }));

  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(core->paused.load());
  ASSERT_TRUE(saved());
  EXPECT_FALSE(saved()->paused);
  EXPECT_EQ(count_config_events(take_events()), 1);
}

TEST_F(SettingsTailTest, SettingPausedToItsValueStillSavesAndAnnounces) {
  add_terminal(1, true);
  go_online();
  for (const bool value : {false, true, true, false, false}) {
    SCOPED_TRACE(value);
    auto control = std::make_shared<TransferControl>();
    core->transfer_controls[1] = control;
    const bool before = core->paused.load();
    fs::remove(core->data_dir / "config.json");

    EXPECT_FALSE(apply_settings_change(*core, [&](Config& c) { c.paused = value; }));

    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->paused, value);
    EXPECT_EQ(count_config_events(take_events()), 1);
    const auto msgs = sent();
    if (before == value) {
      // Unchanged: no transfer aborted, no screen resent, just the info.
      EXPECT_FALSE(control->aborted.load());
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_TRUE(is_info(msgs[0]));
    }
  }
}

TEST_F(SettingsTailTest, RepeatedNeighbouringRootsCollapseByteExact) {
  const std::vector<Root> given{
      {"/a", true}, {"/a", false}, {"/b", false}, {"/a", false}, {"/x/Docs", false}, {"/x/docs", true},
      {"/c/", false}, {"/c", false},
  };
  const std::vector<Root> expected{
      {"/a", true}, {"/b", false}, {"/a", false}, {"/x/Docs", false}, {"/x/docs", true}, {"/c/", false}, {"/c", false},
  };

  EXPECT_FALSE(apply_settings_change(*core, [&](Config& c) { c.roots = given; }));

  EXPECT_EQ(config_snapshot(*core).roots, expected);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->roots, expected);
}

TEST_F(SettingsTailTest, FailedSaveAnnouncesNothingButKeepsTheChange) {
  const fs::path good_dir = core->data_dir;
  std::ofstream(base / "plain-file") << "x";
  core->data_dir = base / "plain-file" / "data";
  auto control = std::make_shared<TransferControl>();
  core->transfer_controls[1] = control;
  go_online();
  take_events();

  EXPECT_TRUE(update_config(*core, "新的名字").has_value());
  EXPECT_TRUE(apply_settings_change(*core, [](Config& c) { c.paused = true; }).has_value());

  EXPECT_TRUE(take_events().empty());
  EXPECT_TRUE(sent().empty());
  const Config now = config_snapshot(*core);
  EXPECT_EQ(now.device_name, "新的名字");
  EXPECT_TRUE(now.paused);
  // The pause side effects happened before the save.
  EXPECT_TRUE(core->paused.load());
  EXPECT_TRUE(control->aborted.load());

  // The next successful change carries the earlier ones to the file.
  core->data_dir = good_dir;
  EXPECT_FALSE(update_config(*core, "再改一次"));
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->device_name, "再改一次");
  EXPECT_TRUE(saved()->paused);
  EXPECT_EQ(count_config_events(take_events()), 1);
}

TEST_F(SettingsTailTest, RacingTailsAgreeWithTheFile) {
  constexpr int FLIPPERS = 4;
  constexpr int RENAMERS = 2;
  constexpr int ROUNDS = 25;
  // Room for every message, so that none is dropped and they can be counted.
  auto [tx, rx] = make_outbound_queue(100000);
  {
    std::lock_guard lock(core->outbound_mu);
    core->outbound = std::make_shared<OutboundSender>(tx);
  }
  add_terminal(1, true);

  std::vector<std::thread> threads;
  for (int t = 0; t < FLIPPERS + RENAMERS; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        if (t < FLIPPERS) {
          (void)apply_settings_change(*core, [](Config& c) { c.paused = !c.paused; });
        } else {
          (void)update_config(*core, "name-" + std::to_string(t) + "-" + std::to_string(i));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const Config now = config_snapshot(*core);
  EXPECT_EQ(read_bytes(core->data_dir / "config.json"), serialize_config(now));
  EXPECT_EQ(core->paused.load(), now.paused);
  EXPECT_FALSE(now.paused);  // an even number of flips in all

  // Every flip saw the value the previous one left: each second flip ended a pause and
  // resent the watched screen once, and every change was announced.
  int frames = 0;
  int infos = 0;
  for (const auto& m : test::drain_outbound(rt, tx, rx)) {
    frames += m.kind == OutboundMessage::Kind::binary ? 1 : 0;
    infos += is_info(m) ? 1 : 0;
  }
  EXPECT_EQ(frames, FLIPPERS * ROUNDS / 2);
  EXPECT_EQ(infos, (FLIPPERS + RENAMERS) * ROUNDS);
}

}  // namespace
