// Attempts to reach outside the granted folders, or the agent's own data, through every file
// operation: "..", links in and out, dangling chains, loops, the data folder directly, through
// ".." and through a link, letter-case variants, NUL bytes, and a link swapped in while the
// operations run. No byte outside the grants is read or written.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/file_ops_fixture.h"

namespace {

namespace fs = std::filesystem;
using hand::Json;
using namespace hand::test;

// Every file below the folder with its content (folders and links by name only).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_regular_file() && !e.is_symlink() ? read_bytes(e.path()).value_or("?") : "<" + rel + ">";
  }
  return out;
}

class PathEscapeTest : public FileOpsFixture {
 protected:
  void SetUp() override {
    FileOpsFixture::SetUp();
    make_file(root / "f.txt", "mine");
    mkdirs(root / "sub");
    fs::create_directory_symlink(outside, root / "link_out");
    fs::create_symlink(outside / "secret.txt", root / "link_secret");
    fs::create_symlink("../outside", root / "rel_up");
    fs::create_symlink("../../outside/secret.txt", root / "sub" / "up");
    fs::create_symlink(outside / "made_by_link.txt", root / "dangling_out");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_symlink("chain3", root / "chain2");
    fs::create_symlink(outside / "chain_end", root / "chain3");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    fs::create_directory_symlink(data, root / "link_data");
  }
};

struct Attempt {
  hand::Mode mode;
  std::string op;
  Json args;
  std::string refusal;  // "code: message", or "code:" alone for the code only
};

TEST_F(PathEscapeTest, NoAttemptReachesOutsideTheGrants) {
  const std::string R = s(root), O = s(outside), D = s(data), B = s(base);
  const std::string deny_read = "denied: " + O + "/secret.txt" + OUTSIDE_READ;
  const std::string bad_path = "bad_request: 路径无效:";
  const std::string nul = "bad_request: 路径里有非法字符";
  const std::string own_read = "denied: " + OWN_READ, own_write = "denied: " + OWN_WRITE;
  const auto folders = hand::Mode::folders, full = hand::Mode::full;
  const std::vector<Attempt> attempts = {
      // ".." out of a granted folder, absolute, relative and after "~".
      {folders, "stat", {{"path", R + "/../outside/secret.txt"}}, deny_read},
      {folders, "stat", {{"path", "../outside/secret.txt"}}, deny_read},
      {folders, "read", {{"path", R + "/sub/../../outside/secret.txt"}}, deny_read},
      {folders, "write", {{"path", "~/../outside/x"}, {"content", "x"}}, "denied: " + O + "/x" + OUTSIDE_WRITE},
      {folders, "ls", {{"path", R + "/.."}}, "denied: " + B + OUTSIDE_READ},
      {folders, "delete", {{"path", R + "/../outside/secret.txt"}}, "denied: " + O + "/secret.txt" + OUTSIDE_WRITE},
      // Links that lead out, absolute and relative.
      {folders, "stat", {{"path", R + "/link_secret"}}, deny_read},
      {folders, "read", {{"path", R + "/link_secret"}}, deny_read},
      {folders, "read", {{"path", R + "/link_out/secret.txt"}}, deny_read},
      {folders, "read", {{"path", R + "/rel_up/secret.txt"}}, deny_read},
      {folders, "read", {{"path", R + "/sub/up"}}, deny_read},
      {folders, "ls", {{"path", R + "/link_out"}}, "denied: " + O + OUTSIDE_READ},
      {folders, "ls", {{"path", "rel_up"}}, "denied: " + O + OUTSIDE_READ},
      {folders, "write", {{"path", R + "/link_out/new.txt"}, {"content", "x"}}, "denied: " + O + "/new.txt" + OUTSIDE_WRITE},
      {folders, "write", {{"path", R + "/link_secret"}, {"content", "x"}, {"append", true}}, "denied: " + O + "/secret.txt" + OUTSIDE_WRITE},
      {folders, "mkdir", {{"path", R + "/link_out/newdir"}}, "denied: " + O + "/newdir" + OUTSIDE_WRITE},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", O + "/f.txt"}}, "denied: " + O + "/f.txt" + OUTSIDE_WRITE},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", R + "/link_out"}}, "denied: " + O + "/f.txt" + OUTSIDE_WRITE},
      {folders, "move", {{"from", O + "/secret.txt"}, {"to", R + "/s.txt"}}, "denied: " + O + "/secret.txt" + OUTSIDE_WRITE},
      {folders, "move", {{"from", R + "/link_secret"}, {"to", R + "/s.txt"}}, "denied: " + O + "/secret.txt" + OUTSIDE_WRITE},
      {folders, "delete", {{"path", R + "/link_out"}}, "denied: " + O + OUTSIDE_WRITE},
      {folders, "delete", {{"path", R + "/rel_up"}}, "denied: " + O + OUTSIDE_WRITE},
      // Dangling links and chains whose end lies outside, and loops.
      {folders, "write", {{"path", R + "/dangling_out"}, {"content", "x"}}, "denied: " + O + "/made_by_link.txt" + OUTSIDE_WRITE},
      {folders, "write", {{"path", R + "/chain1"}, {"content", "x"}}, "denied: " + O + "/chain_end" + OUTSIDE_WRITE},
      {folders, "mkdir", {{"path", R + "/dangling_out"}}, "denied: " + O + "/made_by_link.txt" + OUTSIDE_WRITE},
      {folders, "mkdir", {{"path", R + "/chain1/sub"}}, "denied: " + O + "/chain_end/sub" + OUTSIDE_WRITE},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", R + "/chain1"}}, "denied: " + O + "/chain_end" + OUTSIDE_WRITE},
      {folders, "write", {{"path", R + "/loop_a"}, {"content", "x"}}, bad_path + R + "/loop_a"},
      {folders, "stat", {{"path", R + "/loop_b/x"}}, bad_path + R + "/loop_b/x"},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", R + "/loop_a"}}, bad_path + R + "/loop_a"},
      // The data folder directly, through "..", and through a link; in both modes.
      {folders, "read", {{"path", D + "/config.json"}}, own_read},
      {folders, "read", {{"path", R + "/../data/config.json"}}, own_read},
      {folders, "read", {{"path", R + "/link_data/config.json"}}, own_read},
      {folders, "ls", {{"path", R + "/link_data"}}, own_read},
      {folders, "write", {{"path", R + "/link_data/config.json"}, {"content", "{}"}}, own_write},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", R + "/link_data"}}, own_write},
      {folders, "delete", {{"path", R + "/link_data"}}, own_write},
      {full, "read", {{"path", D + "/config.json"}}, own_read},
      {full, "stat", {{"path", "/proc/self/root" + D + "/config.json"}}, own_read},
      {full, "read", {{"path", "/proc/self/exe"}}, own_read},
      {full, "write", {{"path", D + "/../data/config.json"}, {"content", "{}"}}, own_write},
      {full, "mkdir", {{"path", D + "/sub"}}, own_write},
      {full, "delete", {{"path", B}}, "denied: " + HOLDS_OWN},
      {full, "move", {{"from", D}, {"to", R + "/stolen"}}, own_write},
      // Letter case: on Linux another name, so another (ungranted) place.
      {folders, "read", {{"path", B + "/ROOT/f.txt"}}, "denied: " + B + "/ROOT/f.txt" + OUTSIDE_READ},
      {folders, "write", {{"path", B + "/Root/new.txt"}, {"content", "x"}}, "denied: " + B + "/Root/new.txt" + OUTSIDE_WRITE},
      {folders, "ls", {{"path", B + "/DATA"}}, "denied: " + B + "/DATA" + OUTSIDE_READ},
      // NUL bytes never cut a path short.
      {folders, "stat", {{"path", R + std::string("/a\0/../../outside/secret.txt", 29)}}, nul},
      {folders, "read", {{"path", O + std::string("/secret.txt\0", 12)}}, nul},
      {folders, "write", {{"path", R + std::string("/x\0/../../outside/y", 20)}, {"content", "x"}}, nul},
      {folders, "move", {{"from", R + "/f.txt"}, {"to", R + std::string("/\0../outside/f.txt", 18)}}, nul},
      {folders, "delete", {{"path", R + std::string("/f.txt\0", 7)}}, nul},
  };
  const auto outside_before = snapshot(outside);
  for (const auto& a : attempts) {
    grant({hand::Root{R, true}, hand::Root{s(ro), false}}, a.mode);
    const Json r = call(a.op, a.args);
    EXPECT_EQ(r.value("ok", true), false) << a.op << " " << a.args << " -> " << r;
    EXPECT_EQ(r.value("code", "") + ": " + r.value("error", ""), a.refusal) << a.op << " " << a.args;
    EXPECT_EQ(r.dump().find("SECRET"), std::string::npos) << a.op << " " << a.args;
  }
  EXPECT_EQ(snapshot(outside), outside_before);
  // The agent saves its own settings there meanwhile; none of the attempts may have.
  EXPECT_NE(read_bytes(data / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(data / "sub"));
  for (const auto& name : entry_names(data)) EXPECT_EQ(name.find(".tembrel-"), std::string::npos) << name;
  EXPECT_EQ(read_bytes(root / "f.txt"), "mine");
}

// A folder on the way is swapped for a link to outside while writes, folder creations and
// moves run through it: each either lands inside or fails, never outside.
TEST_F(PathEscapeTest, LinkSwappedInBetweenCheckAndUse) {
  mkdirs(root / "sw");
  fs::create_directory_symlink(outside, root / "spare");
  const auto outside_before = snapshot(outside);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread flipper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (root / "sw").c_str(), AT_FDCWD, (root / "spare").c_str(), RENAME_EXCHANGE);
      ++swaps;
      std::this_thread::yield();
    }
  });
  int landed = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    landed += call("write", {{"path", s(root / "sw" / ("w" + n))}, {"content", "x"}}).value("ok", false);
    landed += call("mkdir", {{"path", s(root / "sw" / ("d" + n) / "deep")}}).value("ok", false);
    make_file(root / ("m" + n), "m");
    landed += call("move", {{"from", s(root / ("m" + n))}, {"to", s(root / "sw" / ("m" + n))}}).value("ok", false);
    call("write", {{"path", s(root / "sw" / ("a" + n))}, {"content", "y"}, {"append", true}});
  }
  stop = true;
  flipper.join();
  EXPECT_GT(swaps.load(), 150);
  EXPECT_GT(landed, 0);  // the operations did run while the folder was real
  EXPECT_EQ(snapshot(outside), outside_before);
}

}  // namespace
