// The settings page's commands, through the same dispatch the desktop program's bridge calls.
#include <atomic>
#include <future>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/confirm.h"
#include "net/outbound.h"
#include "page/page_commands.h"
#include "state/events.h"
#include "support/agent_env.h"
#include "support/fake_http_server.h"
#include "support/run_sync.h"
#include "support/temp_folder.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::AgentEnv;
using test::json_reply;

class PageCommandsTest : public ::testing::Test {
 protected:
  PageCommandsTest() {
    hooks.refresh_tray = [this] { ++tray_refreshes; };
    hooks.open_uri = [this](const std::string& url) -> Failure {
      opened.push_back(url);
      return std::nullopt;
    };
    hooks.open_assistant_window = [this](std::function<void(Failure)> done) {
      ++assistant_windows;
      done(std::nullopt);
    };
    hooks.open_assistant_in_browser = [this]() -> Failure {
      ++browser_opens;
      return std::nullopt;
    };
    hooks.open_login_page = [this](std::string url) { login_pages.push_back(url); };
  }

  // Invokes a command and waits for its answer.
  PageAnswer invoke(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto answer = promise->get_future();
    dispatch_ui_command(PageContext{env.core, env.rt.executor(), hooks}, name, args,
                        [promise](PageAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return answer.get();
  }

  Config config() { return config_snapshot(*env.core); }
  Config saved() { return *parse_config(*test::read_bytes(env.file("config.json"))); }

  std::size_t config_events() {
    std::size_t n = 0;
    for (;;) {
      auto r = events.try_recv();
      if (r.kind == Broadcast<HandEvent>::Received::Kind::empty || r.kind == Broadcast<HandEvent>::Received::Kind::closed) return n;
      if (r.value && std::holds_alternative<EvConfig>(*r.value)) ++n;
    }
  }

  AgentEnv env;
  Broadcast<HandEvent>::Receiver events = env.core->events.subscribe();
  PageHooks hooks;
  int tray_refreshes = 0;
  int assistant_windows = 0;
  int browser_opens = 0;
  std::vector<std::string> opened;
  std::vector<std::string> login_pages;
};

void expect_error(const PageAnswer& a, const std::string& text) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, text);
}

TEST_F(PageCommandsTest, UnknownNamesAndArgumentErrorsAreAnsweredWithoutRunning) {
  expect_error(invoke("Get_State"), "Command Get_State not found");
  expect_error(invoke("nope"), "Command nope not found");
  expect_error(invoke("set_name"), "command set_name missing required key name");
  expect_error(invoke("add_folder", {{"path", "/tmp"}}), "command add_folder missing required key write");
  expect_error(invoke("set_paused", {{"paused", "yes"}}),
               "invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean");
  expect_error(invoke("set_mode", {{"mode", nullptr}}),
               "invalid args `mode` for command `set_mode`: invalid type: null, expected a string");
  expect_error(invoke("respond_confirm", {{"id", -1}, {"allow", true}}),
               "invalid args `id` for command `respond_confirm`: invalid value: integer `-1`, expected u64");
  expect_error(invoke("close_term", {{"sid", 4294967296ull}}),
               "invalid args `sid` for command `close_term`: invalid value: integer `4294967296`, expected u32");
  expect_error(invoke("close_term", {{"sid", 1.5}}),
               "invalid args `sid` for command `close_term`: invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(config_events(), 0u);
  EXPECT_EQ(tray_refreshes, 0);
  EXPECT_FALSE(config().paused);
}

TEST_F(PageCommandsTest, ModeAndPolicyTextsMapExactly) {
  struct Case {
    const char* command;
    const char* key;
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"set_mode", "mode", "full", "full"},       {"set_mode", "mode", "FULL", "folders"},
      {"set_mode", "mode", "folders", "folders"}, {"set_mode", "mode", "", "folders"},
      {"set_commands", "policy", "ask", "ask"},   {"set_commands", "policy", "off", "off"},
      {"set_commands", "policy", "Ask", "auto"},  {"set_commands", "policy", "OFF", "auto"},
      {"set_commands", "policy", "", "auto"},
  };
  for (const Case& c : cases) {
    const PageAnswer a = invoke(c.command, {{c.key, c.text}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value.is_null());
    const Config now = saved();
    const std::string got = std::string(c.command) == "set_mode" ? std::string(mode_name(now.mode)) : std::string(policy_name(now.commands));
    EXPECT_EQ(got, c.expected) << c.command << " " << c.text;
  }
}

TEST_F(PageCommandsTest, UnchangedSettingIsStillSavedAnnouncedAndShownInTheTray) {
  ASSERT_TRUE(invoke("set_paused", {{"paused", false}}).ok);
  EXPECT_EQ(config_events(), 1u);
  EXPECT_EQ(tray_refreshes, 1);
  ASSERT_TRUE(invoke("set_paused", {{"paused", true}}).ok);
  EXPECT_TRUE(env.core->paused.load());
  EXPECT_TRUE(saved().paused);
  ASSERT_TRUE(invoke("set_sandbox", {{"on", false}}).ok);
  EXPECT_FALSE(saved().sandbox);
}

TEST_F(PageCommandsTest, FailedSaveAnswersItsTextKeepsTheChangeAndAnnouncesNothing) {
  const fs::path not_a_folder = env.file("config.json") / "not-a-folder";
  env.core->data_dir = not_a_folder;
  const PageAnswer a = invoke("set_paused", {{"paused", true}});
  expect_error(a, "创建配置目录 " + not_a_folder.string());
  EXPECT_TRUE(config().paused);
  EXPECT_TRUE(env.core->paused.load());
  EXPECT_EQ(config_events(), 0u);
  EXPECT_EQ(tray_refreshes, 0);

  // A failed write or rename shows the system's text with its code.
  test::TempFolder blocked("page_save");
  fs::create_directories(blocked.path() / "config.json" / "inside");
  env.core->data_dir = blocked.path();
  expect_error(invoke("set_paused", {{"paused", false}}), "Is a directory (os error 21)");
  EXPECT_EQ(config_events(), 0u);
}

TEST_F(PageCommandsTest, GrantedFoldersAreCanonicalAndReplaceEarlierGrants) {
  test::TempFolder tmp("page_folders");
  fs::create_directories(tmp.path() / "Docs" / "sub");
  fs::create_directory(tmp.path() / "other");
  fs::create_directory_symlink(tmp.path() / "Docs", tmp.path() / "link");
  const std::string docs = fs::canonical(tmp.path() / "Docs").string();
  const std::string other = fs::canonical(tmp.path() / "other").string();

  ASSERT_TRUE(invoke("add_folder", {{"path", (tmp.path() / "Docs" / "sub" / "..").string()}, {"write", false}}).ok);
  ASSERT_TRUE(invoke("add_folder", {{"path", other}, {"write", false}}).ok);
  ASSERT_TRUE(invoke("add_folder", {{"path", (tmp.path() / "link").string()}, {"write", true}}).ok);
  EXPECT_EQ(saved().roots, (std::vector<Root>{{other, false}, {docs, true}}));

  const PageAnswer missing = invoke("add_folder", {{"path", (tmp.path() / "gone").string()}, {"write", true}});
  expect_error(missing, "文件夹不存在:No such file or directory");
  EXPECT_EQ(config().roots.size(), 2u);

  // Exact text only: another case or a trailing separator names nothing.
  ASSERT_TRUE(invoke("set_folder_write", {{"path", docs + "/"}, {"write", false}}).ok);
  ASSERT_TRUE(invoke("remove_folder", {{"path", other + "/"}}).ok);
  EXPECT_EQ(saved().roots, (std::vector<Root>{{other, false}, {docs, true}}));
  ASSERT_TRUE(invoke("set_folder_write", {{"path", other}, {"write", true}}).ok);
  ASSERT_TRUE(invoke("remove_folder", {{"path", docs}}).ok);
  EXPECT_EQ(saved().roots, (std::vector<Root>{{other, true}}));
}

TEST_F(PageCommandsTest, StateShowsTheSettingsWithoutSecretsAndTheLogNewestFirst) {
  {
    std::unique_lock lock(env.core->config_mu);
    env.core->config.token = "";
  }
  log_activity(*env.core, "ai", "read", "/a", true, std::nullopt);
  log_activity(*env.core, "owner", "run", "ls", false, std::string("bad"));
  const PageAnswer a = invoke("get_state");
  ASSERT_TRUE(a.ok);
  const Json& st = a.value;
  EXPECT_EQ(st["config"]["logged_in"], true);
  EXPECT_EQ(st["config"]["account"], "me@example.com");
  for (const char* secret : {"token", "device_id", "machine_id", "autostart"}) EXPECT_FALSE(st["config"].contains(secret)) << secret;
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["version"], "0.1.6");
  EXPECT_EQ(st["sandbox_available"], false);
  EXPECT_EQ(st["status"]["state"], "connecting");
  ASSERT_EQ(st["logs"].size(), 2u);
  EXPECT_EQ(st["logs"][0]["op"], "run");
  EXPECT_EQ(st["logs"][0]["error"], "bad");
  EXPECT_EQ(st["logs"][1]["error"], nullptr);
  EXPECT_EQ(st["terms"], Json::array());
  EXPECT_EQ(to_json_text(st).find("tok-secret"), std::string::npos);
}

TEST_F(PageCommandsTest, AnswerToAConfirmationThatIsNotPendingStillAnnouncesItsEnd) {
  ASSERT_TRUE(invoke("respond_confirm", {{"id", 18446744073709551615ull}, {"allow", true}}).ok);
  std::vector<std::string> seen;
  for (auto r = events.try_recv(); r.value; r = events.try_recv()) seen.push_back(hand_event_json(*r.value));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"confirm_done","id":18446744073709551615})"}));
  EXPECT_TRUE(invoke("close_term", {{"sid", 77}}).ok);
}

TEST_F(PageCommandsTest, AnsweredConfirmationReachesItsWaiter) {
  env.core->ui_present = true;
  auto waiter = test::spawn(env.rt, request_confirmation(env.core, "run", "rm -rf /tmp/x", "/", "risky"));
  std::uint64_t id = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(env.core->confirms_mu);
    if (env.core->confirms.empty()) return false;
    id = env.core->confirms.begin()->first;
    return true;
  }));
  ASSERT_TRUE(invoke("respond_confirm", {{"id", id}, {"allow", true}}).ok);
  EXPECT_TRUE(waiter.get());
}

TEST_F(PageCommandsTest, OnlyWebAddressesGoToTheSystemOpener) {
  for (const char* url : {"HTTP://example.com", "Https://x", "mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", ""}) {
    expect_error(invoke("open_url", {{"url", url}}), "只能打开网址");
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(invoke("open_url", {{"url", "http://"}}).ok);
  EXPECT_TRUE(invoke("open_url", {{"url", "https://example.com/a?b"}}).ok);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://", "https://example.com/a?b"}));
  hooks.open_uri = [](const std::string&) -> Failure { return "no handler"; };
  expect_error(invoke("open_url", {{"url", "https://x"}}), "no handler");
}

TEST_F(PageCommandsTest, AssistantOpensInItsWindowUnlessTheBrowserIsAsked) {
  EXPECT_TRUE(invoke("open_tembrel").ok);
  EXPECT_TRUE(invoke("open_tembrel", {{"browser", nullptr}}).ok);
  EXPECT_TRUE(invoke("open_tembrel", {{"browser", false}}).ok);
  EXPECT_EQ(assistant_windows, 3);
  EXPECT_TRUE(invoke("open_tembrel", {{"browser", true}}).ok);
  EXPECT_EQ(browser_opens, 1);
  hooks.open_assistant_window = [](std::function<void(Failure)> done) { done("服务器地址不对:x"); };
  expect_error(invoke("open_tembrel"), "服务器地址不对:x");
}

TEST_F(PageCommandsTest, StartAtLoginIsAskedAndSwitchedThroughTheRegistration) {
  EXPECT_EQ(invoke("get_autostart").value, false);  // no registration hook: off
  bool on = false;
  hooks.autostart_enabled = [&] { return on; };
  hooks.set_autostart = [&](bool v) -> Failure {
    if (v && on) return "already";
    on = v;
    return std::nullopt;
  };
  EXPECT_TRUE(invoke("set_autostart", {{"on", true}}).ok);
  EXPECT_EQ(invoke("get_autostart").value, true);
  expect_error(invoke("set_autostart", {{"on", true}}), "already");
  EXPECT_FALSE(config().autostart);  // the setting is not the registration
}

class RenameTest : public PageCommandsTest {
 protected:
  void go_online(std::size_t capacity = OUTBOUND_QUEUE_CAPACITY) {
    auto [tx, rx] = make_outbound_queue(capacity);
    receiver.emplace(std::move(rx));
    sender.emplace(tx);
    {
      std::lock_guard lock(env.core->outbound_mu);
      env.core->outbound = std::make_shared<OutboundSender>(std::move(tx));
    }
    set_status(*env.core, StatusOnline{"dev", "Test PC", std::nullopt});
  }
  std::optional<OutboundSender> sender;
  std::optional<OutboundReceiver> receiver;
};

TEST_F(RenameTest, NameIsTrimmedCutAndSentOnlyWhileOnline) {
  expect_error(invoke("set_name", {{"name", " \t\u3000 "}}), "名字不能为空");
  expect_error(invoke("set_name", {{"name", "New"}}), "连接上之后才能改名");
  go_online();
  ASSERT_TRUE(invoke("set_name", {{"name", "\u3000 书房电脑 "}}).ok);
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += i < 60 ? "名" : "x";
  ASSERT_TRUE(invoke("set_name", {{"name", seventy}}).ok);
  const auto sent = test::drain_outbound(env.rt, *sender, *receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, R"({"name":"书房电脑","t":"rename"})");
  EXPECT_EQ(parse_json(sent[1].data)->at("name"), seventy.substr(0, 60 * 3));
  EXPECT_EQ(config().device_name, "Test PC");  // only the server's answer renames
}

TEST_F(RenameTest, FullQueueOrMissingSessionSendsNothing) {
  go_online(1);
  ASSERT_TRUE(sender->try_send(text_message(Json("filler"))));
  expect_error(invoke("set_name", {{"name", "New"}}), "没发出去,稍后再试");
  {
    std::lock_guard lock(env.core->outbound_mu);
    env.core->outbound.reset();
  }
  expect_error(invoke("set_name", {{"name", "New"}}), "连接上之后才能改名");
}

TEST_F(PageCommandsTest, LogoutClearsTheLoginDropsUndeliveredReportsAndStopsALogin) {
  {
    std::lock_guard lock(env.core->outbox_mu);
    env.core->outbox.push_back(Json{{"job", "1-1"}, {"device_id", "dev"}});
  }
  {
    std::unique_lock lock(env.core->config_mu);
    env.core->config.device_id = "dev";
    env.core->config.roots = {{"/srv", true}};
  }
  const auto generation = env.core->login_generation.load();
  ASSERT_TRUE(invoke("logout").ok);
  const Config c = saved();
  EXPECT_FALSE(c.token);
  EXPECT_FALSE(c.device_id);
  EXPECT_FALSE(c.account);
  EXPECT_EQ(c.device_name, "Test PC");
  EXPECT_EQ(c.roots, (std::vector<Root>{{"/srv", true}}));
  EXPECT_EQ(c.machine_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(test::read_bytes(env.file("pending-events.json")), "[]");
  EXPECT_TRUE(env.core->outbox.empty());
  EXPECT_EQ(env.core->login_generation.load(), generation + 1);
  EXPECT_TRUE(std::holds_alternative<StatusLoggedOut>(status_snapshot(*env.core)));
  // Logged out already: every step again, and still an answer.
  EXPECT_TRUE(invoke("logout").ok);
}

// Whoever sees the login gone from the settings sees the login generation moved too, so an
// approval whose change comes right after the logout's is dropped.
TEST_F(PageCommandsTest, LogoutMovesTheLoginGenerationWithItsSettingsChange) {
  {
    std::unique_lock lock(env.core->config_mu);
    env.core->config.token = "tok";
  }
  const auto generation = env.core->login_generation.load();
  std::optional<std::uint64_t> seen;
  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    for (bool last = false; !seen && !last;) {
      last = returned.load();
      std::shared_lock lock(env.core->config_mu);
      if (!env.core->config.token) seen = env.core->login_generation.load();
    }
  });
  EXPECT_TRUE(invoke("logout").ok);
  returned.store(true);
  watcher.join();
  EXPECT_EQ(seen, generation + 1);
}

TEST_F(PageCommandsTest, CancelLoginResetsTheStatusByTheStoredToken) {
  set_status(*env.core, StatusLinking{"C", "u"});
  ASSERT_TRUE(invoke("cancel_login").ok);
  EXPECT_EQ(status_snapshot(*env.core), Status(StatusConnecting{0, std::nullopt}));
}

TEST_F(PageCommandsTest, LoginAgainstTheServerEndsConnectedAndShowsTheVerificationPage) {
  test::ScopedTimingScale fast(0.1);
  test::FakeHttpServer server;
  server.script("/api/hand/link/start",
                {json_reply(200, R"({"link":"L1","code":"ABCD-1234","url":")" + server.url() + R"(/verify","interval":1})")});
  server.script("/api/hand/link/poll",
                {json_reply(200, R"({"status":"pending"})"),
                 json_reply(200, R"({"status":"approved","token":"tok-new","account":"ann@example.com","device":{"id":"d-1","name":"Desk"}})")});
  {
    std::unique_lock lock(env.core->config_mu);
    env.core->config.server = server.url();
    env.core->config.token.reset();
  }
  const PageAnswer a = invoke("login");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(login_pages, (std::vector<std::string>{server.url() + "/verify"}));
  EXPECT_EQ(saved().token, "tok-new");
  EXPECT_EQ(status_snapshot(*env.core), Status(StatusConnecting{0, std::nullopt}));
}

TEST_F(PageCommandsTest, SecondLoginCancelsTheFirst) {
  test::ScopedTimingScale fast(0.1);
  test::FakeHttpServer server;
  server.script("/api/hand/link/start", {json_reply(200, R"({"link":"L","code":"C","url":"u","interval":1})")});
  server.script("/api/hand/link/poll", {json_reply(200, R"({"status":"pending"})")});
  {
    std::unique_lock lock(env.core->config_mu);
    env.core->config.server = server.url();
  }
  auto first = std::make_shared<std::promise<PageAnswer>>();
  auto first_answer = first->get_future();
  dispatch_ui_command(PageContext{env.core, env.rt.executor(), hooks}, "login", Json::object(),
                      [first](PageAnswer a) { first->set_value(std::move(a)); });
  ASSERT_TRUE(test::eventually([&] { return std::holds_alternative<StatusLinking>(status_snapshot(*env.core)); }));
  auto second = std::make_shared<std::promise<PageAnswer>>();
  dispatch_ui_command(PageContext{env.core, env.rt.executor(), hooks}, "login", Json::object(),
                      [second](PageAnswer a) { second->set_value(std::move(a)); });
  expect_error(first_answer.get(), "已取消登录");
  ASSERT_TRUE(invoke("cancel_login").ok);
  expect_error(second->get_future().get(), "已取消登录");
}

}  // namespace
}  // namespace hand
