#pragma once
// Real folders for the file operations: a writable granted folder "root", a read-only one
// "ro", a folder "outside" that is never granted (with a secret in it), a home folder and the
// agent's data folder. `call` sends one call through the fake server to a real tunnel session
// and gives the agent's answer as {"ok":true,"data":...} or {"ok":false,"code":...,"error":...}.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <atomic>

#include "state/state.h"
#include "support/agent_env.h"
#include "support/live_session.h"
#include "support/temp_folder.h"
#include "util/json.h"

namespace hand::test {

class FileOpsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::canonical(tmp.path());
    home = mkdirs(base / "home");
    home_env.emplace("HOME", home.string());
    root = mkdirs(base / "root");
    ro = mkdirs(base / "ro");
    outside = mkdirs(base / "outside");
    make_file(outside / "secret.txt", "SECRET");
    // The data folder inside the test's own tree, so that its ancestors can be tried too.
    data = mkdirs(base / "data");
    std::filesystem::copy_file(env.dir.path() / "config.json", data / "config.json");
    core = env.core;
    core->data_dir = data;
    grant({Root{root.string(), true}, Root{ro.string(), false}});
    live.start(env);
    conn = live.conn;
  }

  void TearDown() override { live.stop(); }

  void grant(std::vector<Root> roots, Mode mode = Mode::folders) {
    std::unique_lock lock(core->config_mu);
    core->config.roots = std::move(roots);
    core->config.mode = mode;
  }

  Json call(const std::string& op, const Json& args) {
    const std::uint32_t id = ++next_id;
    conn->send_json(Json{{"t", "call"}, {"id", id}, {"op", op}, {"args", args}});
    const auto reply = conn->wait_for_message(
        [id](const ReceivedMessage& m) {
          const Json j = m.json();
          return j.is_object() && j.value("t", "") == "result" && j.value("id", 0u) == id;
        },
        HANG_GUARD);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << op << " " << args;
      return Json{{"ok", false}};
    }
    Json r = reply->json();
    r.erase("t");
    r.erase("id");
    return r;
  }

  // The answer's data, failing the test when the call failed.
  Json ok(const std::string& op, const Json& args) {
    Json r = call(op, args);
    EXPECT_TRUE(r["ok"].get<bool>()) << op << " " << args << " -> " << r;
    return r.value("data", Json());
  }

  // The failure as "code: message".
  std::string fails(const std::string& op, const Json& args) {
    Json r = call(op, args);
    EXPECT_FALSE(r["ok"].get<bool>()) << op << " " << args << " -> " << r;
    return r.value("code", std::string()) + ": " + r.value("error", std::string());
  }

  static std::filesystem::path mkdirs(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    return p;
  }
  static std::filesystem::path make_file(const std::filesystem::path& p, std::string_view content = "x") {
    std::filesystem::create_directories(p.parent_path());
    write_bytes(p, content);
    return p;
  }
  static std::string s(const std::filesystem::path& p) { return p.string(); }

  TempFolder tmp{"file_ops"};
  std::filesystem::path base, home, root, ro, outside, data;
  std::optional<ScopedEnv> home_env;
  AgentEnv env;
  LiveSession live;
  Core core;
  std::shared_ptr<FakeConnection> conn;
  std::atomic<std::uint32_t> next_id{0};
};

inline const std::string OUTSIDE_READ =
    " 不在你授权给Tembrel的文件夹里。可以在「Tembrel助手」客户端里添加这个文件夹,或者改成「整台电脑」";
inline const std::string OUTSIDE_WRITE = " 不在你授权给Tembrel的文件夹里";
inline const std::string READ_ONLY = " 所在的文件夹是只读授权,Tembrel不能修改。可以在客户端里把它改成「可写」";
inline const std::string OWN_READ = "这是「Tembrel助手」自己的配置,不能访问";
inline const std::string OWN_WRITE = "这是「Tembrel助手」自己的配置,不能修改";
inline const std::string ROOT_OR_HOME = "不能删除或移走磁盘根目录 / 主目录";
inline const std::string GRANTED_ITSELF = "这是授权给Tembrel的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)";
inline const std::string HOLDS_OWN = "这里面有「Tembrel助手」自己的配置,不能删除或移走";
inline const std::string NOT_FOUND = "not_found: 文件或文件夹不存在";

}  // namespace hand::test
