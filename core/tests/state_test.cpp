#include "state/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/perms.h"
#include "support/kill_loop.h"
#include "support/temp_folder.h"

namespace hand {
namespace {

namespace fs = std::filesystem;
using test::entry_names;
using test::read_bytes;
using test::ScopedEnv;
using test::TempFolder;
using test::write_bytes;

bool is_lower_hex_id(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}


// What "config.json" holds now, read back through the strict reader.
std::optional<Config> saved_config(const fs::path& folder) {
  const auto text = read_bytes(folder / "config.json");
  if (!text) return std::nullopt;
  return parse_config(*text);
}

Config expected_defaults(const std::string& machine_id) {
  Config c = default_config();
  c.device_name = default_device_name();
  c.machine_id = machine_id;
  return c;
}

// Every start-up runs with a known environment: the data folder comes from the test.
class StartUp : public ::testing::Test {
 protected:
  TempFolder tmp{"state_test"};
  ScopedEnv hand_dir{"TEMBREL_HAND_DIR", std::nullopt};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  ScopedEnv server{"TEMBREL_HAND_SERVER", std::nullopt};
  fs::path dir = tmp / "data";

  void SetUp() override { fs::create_directory(dir); }
};

TEST_F(StartUp, WithoutAFileStartsWithDefaultsAndCreatesTheFilePrivately) {
  const Core core = init_core_state();
  const fs::path expected_dir = tmp / "xdg" / "tembrel-assistant";
  EXPECT_EQ(core->data_dir, expected_dir);

  const Config c = config_snapshot(*core);
  EXPECT_TRUE(is_lower_hex_id(c.machine_id)) << c.machine_id;
  EXPECT_EQ(c, expected_defaults(c.machine_id));
  EXPECT_TRUE(std::holds_alternative<StatusLoggedOut>(status_snapshot(*core)));
  EXPECT_FALSE(core->paused.load());

  EXPECT_EQ(saved_config(expected_dir), std::optional<Config>(c));
  EXPECT_EQ(test::mode_bits(expected_dir / "config.json"), 0600u);
  EXPECT_EQ(test::mode_bits(expected_dir), 0700u);
  EXPECT_EQ(entry_names(expected_dir), std::vector<std::string>{"config.json"});

  // The rest of the table's initial values.
  EXPECT_EQ(core->next_confirm_id.load(), 1u);
  EXPECT_EQ(core->next_sid.load(), 0u);
  EXPECT_EQ(core->login_generation.load(), 0u);
  EXPECT_FALSE(core->ui_present.load());
  EXPECT_FALSE(core->started.load());
  EXPECT_TRUE(core->log.empty());
  EXPECT_TRUE(core->outbox.empty());
  EXPECT_TRUE(core->file_locks.empty());
  EXPECT_FALSE(core->outbound);
}

TEST_F(StartUp, DataFolderComesFromTheArgumentThenTheEnvironmentThenTheConfigHome) {
  const fs::path home = tmp / "home";
  const fs::path given = tmp / "given";
  const fs::path env_dir = tmp / "env";
  {
    ScopedEnv e("TEMBREL_HAND_DIR", env_dir.string());
    EXPECT_EQ(init_core_state(given)->data_dir, given);
    EXPECT_EQ(init_core_state()->data_dir, env_dir);
  }
  {
    // Not valid UTF-8: ignored.
    ScopedEnv e("TEMBREL_HAND_DIR", (tmp / "bad\xff").string());
    EXPECT_EQ(init_core_state()->data_dir, tmp / "xdg" / "tembrel-assistant");
  }
  {
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv h("HOME", home.string());
    EXPECT_EQ(init_core_state()->data_dir, home / ".config" / "tembrel-assistant");
    EXPECT_TRUE(fs::exists(home / ".config" / "tembrel-assistant" / "config.json"));
  }
}

TEST_F(StartUp, RelativeOrEmptyFolderIsMadeAbsoluteAtStart) {
  const fs::path before = fs::current_path();
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{before};
  fs::current_path(tmp.path());
  const fs::path here = fs::current_path();

  Core rel, empty, arg;
  {
    ScopedEnv e("TEMBREL_HAND_DIR", "rel/./dir");
    rel = init_core_state();
  }
  {
    ScopedEnv e("TEMBREL_HAND_DIR", "");
    empty = init_core_state();
  }
  arg = init_core_state(fs::path("arg"));
  fs::current_path(before);

  EXPECT_EQ(rel->data_dir, here / "rel" / "dir");
  EXPECT_TRUE(fs::exists(here / "rel" / "dir" / "config.json"));
  EXPECT_TRUE(empty->data_dir.is_absolute()) << empty->data_dir;
  EXPECT_EQ(fs::weakly_canonical(empty->data_dir), fs::weakly_canonical(here));
  EXPECT_TRUE(fs::exists(here / "config.json"));
  EXPECT_EQ(arg->data_dir, here / "arg");
}

TEST_F(StartUp, DotDotAfterALinkNamesWhatTheSystemFinds) {
  // "link/.." is the link target's parent for the system, not the folder holding the link.
  fs::create_directories(tmp / "deep" / "inner");
  fs::create_directory_symlink(tmp / "deep" / "inner", dir / "link");
  ScopedEnv e("TEMBREL_HAND_DIR", (dir / "link" / ".." / "mine").string());
  const Core core = init_core_state();
  EXPECT_TRUE(fs::exists(tmp / "deep" / "mine" / "config.json"));
  EXPECT_FALSE(fs::exists(dir / "mine"));
  const AccessScope scope = access_scope(*core);
  ASSERT_FALSE(scope.protected_paths.empty());
  EXPECT_EQ(scope.protected_paths[0], fs::canonical(tmp / "deep" / "mine"));
}

TEST_F(StartUp, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
  // A child that has exited and been reaped: its process id runs no more.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> stale = {
      ".config.json." + dead + ".1765880000123456789.tmp",
      "pending-events." + dead + ".3.tmp",
      "jobs-running." + dead + ".12.tmp",
  };
  const std::vector<std::string> kept = {
      ".config.json." + alive + ".17.tmp",
      "pending-events." + alive + ".4.tmp",
      "jobs-running." + alive + ".5.tmp",
      "config.json.bad",
      "notes.txt",
      "other." + dead + ".1.tmp",
      ".config.json." + dead + ".tmp",
      ".config.json." + dead + ".x.tmp",
      "pending-events." + dead + ".3.tmp.keep",
      "jobs-running.-" + dead + ".1.tmp",
  };
  for (const auto& name : stale) write_bytes(dir / name, R"({"token":"secret"})");
  for (const auto& name : kept) write_bytes(dir / name, "x");
  fs::create_directory(dir / ("jobs-running." + dead + ".7.tmp"));  // not a file: left alone

  const Core core = init_core_state(dir);
  std::vector<std::string> expected = kept;
  expected.push_back("config.json");
  expected.push_back("jobs-running." + dead + ".7.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entry_names(dir), expected);
}

// Killed during saves and started again: no file is ever damaged, and what a kill leaves
// behind is gone after the next start.
TEST_F(StartUp, KilledWhileSavingLeavesNoTemporaryFileAfterTheNextStart) {
  // A number of kills, not a time: a loaded machine takes longer over them, never fewer.
  const test::KillLoopCounts counts = test::run_kill_loop(HAND_SAVE_LOOP, dir, 30, std::chrono::seconds(240));
  EXPECT_EQ(counts.kills, 30u);
  EXPECT_EQ(counts.invalid_files, 0u);
  const Core core = init_core_state(dir);
  EXPECT_EQ(test::count_temporaries(dir), 0u) << testing::PrintToString(entry_names(dir));
  EXPECT_EQ(test::count_invalid_files(dir), 0u);
  RecordProperty("kills", static_cast<int>(counts.kills));
  RecordProperty("kills_leaving_temporaries", static_cast<int>(counts.kills_leaving_temporaries));
}

TEST_F(StartUp, InvalidFileIsKeptAsideAndReplacedByDefaults) {
  const std::vector<std::string> invalid = {
      R"({"token":"secret","roots":[{"path":"/srv","write":true}],})",  // trailing comma
      R"({"token":"a","token":"b"})",                                    // repeated key
      R"({"token":"secret"} x)",                                         // trailing data
      "   ",                                                             // blank
      "",                                                                // empty
      "{\"token\":\"s\xff\"}",                                           // not UTF-8
      std::string("{\"token\":\"secret\"}\0junk", 23),                     // NUL after the record
      std::string("{\"token\":\"se\0cret\"}", 19),                        // NUL inside a string
      std::string("\0{\"token\":\"secret\"}", 19),                        // NUL at the start
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    fs::remove(dir / "config.json.bad");
    write_bytes(dir / "config.json", text);

    const Core core = init_core_state(dir);
    const Config c = config_snapshot(*core);
    EXPECT_TRUE(is_lower_hex_id(c.machine_id));
    EXPECT_EQ(c, expected_defaults(c.machine_id));
    EXPECT_TRUE(std::holds_alternative<StatusLoggedOut>(status_snapshot(*core)));

    EXPECT_EQ(read_bytes(dir / "config.json.bad"), std::optional<std::string>(text));
    EXPECT_EQ(saved_config(dir), std::optional<Config>(c));
  }
}

TEST_F(StartUp, ShortMachineIdIsReplacedAndEveryOtherValueKept) {
  struct Case {
    std::string machine_id;
    bool replaced;
  };
  // The limit counts bytes of UTF-8, not characters.
  const std::vector<Case> cases = {
      {"", true},
      {"abcdefghijklmno", true},     // 15 bytes
      {"abcdefghijklmnop", false},   // 16 bytes
      {"机器人机器", true},           // 5 characters, 15 bytes
      {"机器人机器人", false},        // 6 characters, 18 bytes
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.machine_id);
    const std::string text = R"({"server":"https://s.example","token":"tok","device_id":"dev-1",)"
                             R"("device_name":"盒子","roots":[{"path":"/srv","write":true}],)"
                             R"("commands":"ask","machine_id":")" +
                             k.machine_id + R"("})";
    write_bytes(dir / "config.json", text);
    const Config in_file = *parse_config(text);

    const Core core = init_core_state(dir);
    const Config c = config_snapshot(*core);
    Config expected = in_file;
    if (k.replaced) {
      EXPECT_TRUE(is_lower_hex_id(c.machine_id)) << c.machine_id;
      expected.machine_id = c.machine_id;
      EXPECT_EQ(saved_config(dir), std::optional<Config>(expected));
    } else {
      EXPECT_EQ(read_bytes(dir / "config.json"), std::optional<std::string>(text));
    }
    EXPECT_EQ(c, expected);
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
  }
}

TEST_F(StartUp, ValidFileWithLongMachineIdIsNotWritten) {
  const std::string text = R"({"machine_id":"0123456789abcdef0123"})";
  const fs::path file = dir / "config.json";
  write_bytes(file, text);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const Core core = init_core_state(dir);
  const Config c = config_snapshot(*core);
  EXPECT_EQ(c.machine_id, "0123456789abcdef0123");
  EXPECT_EQ(c.device_name, "") << "a missing device_name stays empty";
  EXPECT_EQ(c.server, default_server_url());

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::last_write_time(file), old_time);
  EXPECT_EQ(read_bytes(file), std::optional<std::string>(text));
  EXPECT_EQ(entry_names(dir), std::vector<std::string>{"config.json"});
}

TEST_F(StartUp, UnwritableFolderStillStartsAndMakesANewIdEachTime) {
  // A folder below a regular file can never be created, whoever runs the test.
  write_bytes(tmp / "plain-file", "x");
  ScopedEnv e("TEMBREL_HAND_DIR", (tmp / "plain-file" / "data").string());

  const Core first = init_core_state();
  const Core second = init_core_state();
  const Config a = config_snapshot(*first);
  const Config b = config_snapshot(*second);
  EXPECT_TRUE(is_lower_hex_id(a.machine_id));
  EXPECT_TRUE(is_lower_hex_id(b.machine_id));
  EXPECT_NE(a.machine_id, b.machine_id);
  EXPECT_EQ(a, expected_defaults(a.machine_id));
  EXPECT_TRUE(std::holds_alternative<StatusLoggedOut>(status_snapshot(*first)));
  EXPECT_EQ(read_bytes(tmp / "plain-file"), std::optional<std::string>("x"));
}

TEST_F(StartUp, StatusFollowsTheTokenAndPausedFollowsTheFile) {
  struct Case {
    std::string token_json;  // the "token" member, or nothing
    bool paused;
    bool connecting;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {R"("token":null,)", true, false},
      {R"("token":"",)", false, true},
      {R"("token":"t",)", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token_json + (k.paused ? " paused" : ""));
    write_bytes(dir / "config.json", "{" + k.token_json + R"("paused":)" + (k.paused ? "true" : "false") +
                                         R"(,"machine_id":"0123456789abcdef"})");
    const Core core = init_core_state(dir);
    EXPECT_EQ(core->paused.load(), k.paused);
    EXPECT_EQ(config_snapshot(*core).paused, k.paused);
    const Status s = status_snapshot(*core);
    if (k.connecting) {
      EXPECT_EQ(s, Status(StatusConnecting{0, std::nullopt}));
    } else {
      EXPECT_EQ(s, Status(StatusLoggedOut{}));
    }
  }
}

TEST(DefaultDeviceName, IsTheHostNameTrimmedAndCut) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string host(buf);
  const auto first = host.find_first_not_of(" \t\r\n");
  host = first == std::string::npos ? "" : host.substr(first, host.find_last_not_of(" \t\r\n") - first + 1);
  for (unsigned char ch : host) {
    if (ch >= 0x80) GTEST_SKIP() << "host name is not ASCII";
  }
  const std::string expected = host.empty() ? "我的电脑" : host.substr(0, 60);
  EXPECT_EQ(default_device_name(), expected);
}

}  // namespace
}  // namespace hand
