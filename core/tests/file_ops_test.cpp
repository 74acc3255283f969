// stat, ls, write, mkdir and move on real folders, links, FIFOs and a second file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/as_nobody.h"
#include "support/file_ops_fixture.h"
#include "util/clock.h"

namespace {

namespace fs = std::filesystem;
using hand::Json;
using hand::test::read_bytes;
using namespace hand::test;

class FileOpsTest : public hand::test::FileOpsFixture {};

// ---- stat ----

TEST_F(FileOpsTest, StatAnswersTheFactsOfFilesAndFolders) {
  make_file(root / "a.txt", "hello");
  ::chmod((root / "a.txt").c_str(), 0444);
  make_file(ro / "b.txt", "bb");
  const Json a = ok("stat", {{"path", s(root / "a.txt")}});
  EXPECT_EQ(a["kind"], "file");
  EXPECT_EQ(a["size"], 5);
  EXPECT_EQ(a["readonly"], true);
  EXPECT_EQ(a["write"], true);
  EXPECT_EQ(a["path"], s(root / "a.txt"));
  const auto mtime = a["mtime"].get<std::uint64_t>();
  const auto now = hand::now_ms();
  EXPECT_LE(mtime, now);
  EXPECT_GT(mtime + 60000, now);
  EXPECT_EQ(a.size(), 6u);

  const Json b = ok("stat", {{"path", s(ro / "b.txt")}});
  EXPECT_EQ(b["readonly"], false);
  EXPECT_EQ(b["write"], false);

  // No path: the default folder, the first writable root.
  const Json d = ok("stat", Json::object());
  EXPECT_EQ(d["kind"], "dir");
  EXPECT_EQ(d["path"], s(root));
  EXPECT_TRUE(d["size"].is_number_unsigned());
}

TEST_F(FileOpsTest, StatBefore1970IsZeroAndFailuresAreMapped) {
  make_file(root / "old.txt");
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), times, 0), 0);
  EXPECT_EQ(ok("stat", {{"path", s(root / "old.txt")}})["mtime"], 0);

  EXPECT_EQ(fails("stat", {{"path", s(root / "nope")}}), NOT_FOUND);
  EXPECT_EQ(fails("stat", {{"path", s(outside / "secret.txt")}}), "denied: " + s(outside / "secret.txt") + OUTSIDE_READ);
  fs::create_symlink(outside / "secret.txt", root / "out");
  EXPECT_EQ(fails("stat", {{"path", s(root / "out")}}), "denied: " + s(outside / "secret.txt") + OUTSIDE_READ);
  // Nothing granted that exists: the default is home, which is outside.
  grant({hand::Root{s(base / "gone"), true}});
  EXPECT_EQ(fails("stat", Json::object()), "denied: " + s(home) + OUTSIDE_READ);
}

// ---- ls ----

TEST_F(FileOpsTest, EmptyPathInFoldersModeListsTheGrantedFolders) {
  grant({hand::Root{s(root), true}, hand::Root{"~/missing", false}});
  for (const Json& args : {Json::object(), Json{{"path", "  　"}}, Json{{"path", 5}}, Json::array()}) {
    const Json v = ok("ls", args);
    EXPECT_EQ(v, (Json{{"entries",
                        {{{"kind", "dir"}, {"missing", false}, {"name", s(root)}, {"path", s(root)}, {"root", true}, {"write", true}},
                         {{"kind", "dir"}, {"missing", true}, {"name", "~/missing"}, {"path", "~/missing"}, {"root", true}, {"write", false}}}},
                       {"parent", nullptr},
                       {"path", ""},
                       {"virtual", true},
                       {"write", false}}))
        << args;
  }
  grant({});
  EXPECT_EQ(ok("ls", Json::object())["entries"], Json::array());
}

TEST_F(FileOpsTest, ListingSortsFoldersFirstThenByLowerCaseAndHidesDotFiles) {
  for (const char* n : {"b", "A", "a.txt", "C", ".git"}) make_file(root / n);
  mkdirs(root / "z");
  mkdirs(root / "Ä");
  mkdirs(root / "ä2");
  const Json v = ok("ls", {{"path", s(root)}});
  std::vector<std::string> names;
  for (const auto& e : v["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "Ä", "ä2", "A", "a.txt", "b", "C"}));
  EXPECT_EQ(v["total"], 7);
  EXPECT_EQ(v["truncated"], false);
  EXPECT_EQ(v["write"], true);
  EXPECT_EQ(v["parent"], "");
  EXPECT_EQ(v["path"], s(root));
  EXPECT_EQ(v["entries"][0], (Json{{"kind", "dir"}, {"link", false}, {"mtime", v["entries"][0]["mtime"]}, {"name", "z"}, {"size", nullptr}}));
  EXPECT_EQ(v["entries"][3]["size"], 1);

  const Json all = ok("ls", {{"path", s(root)}, {"all", true}});
  EXPECT_EQ(all["total"], 8);
  EXPECT_EQ(all["entries"][3]["name"], ".git");
  EXPECT_EQ(ok("ls", {{"path", s(root)}, {"all", "yes"}})["total"], 7);
}

TEST_F(FileOpsTest, ListingCarriesAtMost2000Entries) {
  for (int n : {2000, 2001}) {
    const fs::path dir = mkdirs(root / std::to_string(n));
    for (int i = 0; i < n; ++i) make_file(dir / ("f" + std::to_string(i)));
    const Json v = ok("ls", {{"path", s(dir)}});
    EXPECT_EQ(v["entries"].size(), 2000u);
    EXPECT_EQ(v["total"], n);
    EXPECT_EQ(v["truncated"], n > 2000);
    std::vector<std::string> names;
    for (const auto& e : v["entries"]) names.push_back(e["name"]);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  }
}

TEST_F(FileOpsTest, LinksAreJudgedByWhereTheyLead) {
  mkdirs(root / "sub");
  fs::create_directory_symlink(root / "sub", root / "to_sub");
  fs::create_directory_symlink(outside, root / "to_outside");
  fs::create_symlink(outside / "secret.txt", root / "to_secret");
  fs::create_symlink(base / "nowhere", root / "dangling");
  fs::create_symlink(data, root / "to_data");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const Json v = ok("ls", {{"path", s(root)}});
  std::map<std::string, Json> by_name;
  for (const auto& e : v["entries"]) by_name[e["name"]] = e;
  EXPECT_EQ(by_name["to_sub"]["kind"], "dir");
  EXPECT_EQ(by_name["to_sub"]["link"], true);
  EXPECT_EQ(by_name["to_sub"]["size"], nullptr);
  for (const char* n : {"to_outside", "to_secret", "dangling", "to_data"}) {
    EXPECT_EQ(by_name[n]["kind"], "file") << n;
    EXPECT_EQ(by_name[n]["link"], true) << n;
    // The link's own size (the length of its target text), never the target's.
    EXPECT_EQ(by_name[n]["size"], fs::read_symlink(root / n).native().size()) << n;
  }
  EXPECT_EQ(by_name["fifo"]["kind"], "file");
  EXPECT_EQ(by_name["fifo"]["link"], false);
  // Listing through the link to outside is refused, naming the target.
  EXPECT_EQ(fails("ls", {{"path", s(root / "to_outside")}}), "denied: " + s(outside) + OUTSIDE_READ);
}

TEST_F(FileOpsTest, ListingParentWriteAndFailures) {
  mkdirs(root / "a" / "b");
  make_file(root / "f.txt");
  EXPECT_EQ(ok("ls", {{"path", s(root / "a" / "b")}})["parent"], s(root / "a"));
  EXPECT_EQ(ok("ls", {{"path", s(ro)}})["write"], false);
  EXPECT_EQ(fails("ls", {{"path", s(root / "f.txt")}}),
            "bad_request: " + s(root / "f.txt") + " 是文件,不是文件夹(读内容用 read)");
  EXPECT_EQ(fails("ls", {{"path", s(root / "none")}}), NOT_FOUND);
  EXPECT_EQ(fails("ls", {{"path", "/"}}), "denied: /" + OUTSIDE_READ);

  // Nested grants: a granted folder below makes the parent the virtual listing.
  grant({hand::Root{s(root), false}, hand::Root{s(root / "a" / "b"), true}});
  EXPECT_EQ(ok("ls", {{"path", s(root / "a")}})["parent"], "");

  // The whole computer: "/" is an ordinary folder with no parent; an empty path is home.
  grant({}, hand::Mode::full);
  const Json top = ok("ls", {{"path", "/"}});
  EXPECT_EQ(top["path"], "/");
  EXPECT_EQ(top["parent"], nullptr);
  EXPECT_EQ(top["write"], true);
  EXPECT_FALSE(top.contains("virtual"));
  EXPECT_EQ(ok("ls", Json::object())["path"], s(home));
  EXPECT_EQ(ok("ls", {{"path", s(root)}})["parent"], s(base));
}

// ---- write and mkdir ----

TEST_F(FileOpsTest, WriteMakesParentsReplacesAndAppends) {
  const fs::path f = root / "a" / "b" / "c.txt";
  EXPECT_EQ(ok("write", {{"path", s(f)}, {"content", "héllo"}}), (Json{{"path", s(f)}, {"size", 6}}));
  EXPECT_EQ(read_bytes(f), "héllo");
  EXPECT_EQ(ok("write", {{"path", s(f)}, {"content", " more"}, {"append", true}})["size"], 11);
  EXPECT_EQ(read_bytes(f), "héllo more");
  for (const Json& flag : {Json("true"), Json(1), Json(false)}) {
    ok("write", {{"path", s(f)}, {"content", "new"}, {"append", flag}});
    EXPECT_EQ(read_bytes(f), "new") << flag;
  }
  EXPECT_EQ(ok("write", {{"path", s(f)}, {"content", ""}})["size"], 0);
  EXPECT_EQ(ok("write", {{"path", s(root / "e.txt")}, {"content", ""}, {"append", true}})["size"], 0);
  EXPECT_TRUE(fs::exists(root / "e.txt"));
  EXPECT_EQ(hand::test::entry_names(root / "a" / "b"), std::vector<std::string>{"c.txt"});  // no temporary file left
}

TEST_F(FileOpsTest, WriteLimitIsEightMebibytes) {
  const std::string exact(8388608, 'x');
  EXPECT_EQ(ok("write", {{"path", s(root / "big")}, {"content", exact}})["size"], 8388608);
  EXPECT_EQ(fails("write", {{"path", s(root / "big2")}, {"content", exact + "y"}}),
            "bad_request: 内容太大(最多 8MB);大文件请先写到工作区再用 computer_copy 复制过去");
  EXPECT_FALSE(fs::exists(root / "big2"));
}

TEST_F(FileOpsTest, WriteRefusalsComeInOrder) {
  make_file(root / "file");
  mkdirs(root / "dir");
  EXPECT_EQ(fails("write", {{"path", s(outside / "x")}}), "denied: " + s(outside / "x") + OUTSIDE_WRITE);
  EXPECT_EQ(fails("write", {{"path", s(ro / "x")}, {"content", "a"}}), "denied: " + s(ro / "x") + READ_ONLY);
  EXPECT_EQ(fails("write", {{"path", s(root / "x")}}), "bad_request: 缺少 content");
  EXPECT_EQ(fails("write", {{"path", s(root / "x")}, {"content", 5}}), "bad_request: 缺少 content");
  EXPECT_EQ(fails("write", {{"path", s(root / "dir")}, {"content", "a"}}), "bad_request: " + s(root / "dir") + " 是文件夹");
  EXPECT_EQ(fails("write", {{"path", s(root / "file" / "sub" / "x")}, {"content", "a"}}), "exists: 目标已经存在");
  EXPECT_EQ(read_bytes(root / "file"), "x");
  EXPECT_EQ(hand::test::entry_names(ro), std::vector<std::string>{});
}

TEST_F(FileOpsTest, WholeFileWriteKeepsThePermissionBits) {
  make_file(root / "script.sh", "old");
  ::chmod((root / "script.sh").c_str(), 0750);
  ok("write", {{"path", s(root / "script.sh")}, {"content", "new"}});
  EXPECT_EQ(hand::test::mode_bits(root / "script.sh"), 0750u);
  EXPECT_EQ(read_bytes(root / "script.sh"), "new");
}

TEST_F(FileOpsTest, FifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::string refusal = "bad_request: " + s(root / "fifo") + " 不是普通文件(是管道、套接字或设备),不能读写";
  EXPECT_EQ(fails("write", {{"path", s(root / "fifo")}, {"content", "a"}}), refusal);
  EXPECT_EQ(fails("write", {{"path", s(root / "fifo")}, {"content", "a"}, {"append", true}}), refusal);
  EXPECT_EQ(ok("stat", {{"path", s(root / "fifo")}})["kind"], "file");
  struct stat st {};
  ASSERT_EQ(::lstat((root / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileOpsTest, WritesOfOneMillisecondNeverShareATemporaryFile) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!call("write", {{"path", s(root / "same.txt")}, {"content", std::to_string(t)}})["ok"].get<bool>()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(hand::test::entry_names(root), std::vector<std::string>{"same.txt"});
}

TEST_F(FileOpsTest, MakeDir) {
  EXPECT_EQ(ok("mkdir", {{"path", s(root / "x" / "y" / "z")}}), (Json{{"path", s(root / "x" / "y" / "z")}}));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y" / "z"));
  ok("mkdir", {{"path", s(root / "x")}});
  make_file(root / "f");
  EXPECT_EQ(fails("mkdir", {{"path", s(root / "f")}}), "exists: 目标已经存在");
  EXPECT_EQ(fails("mkdir", {{"path", s(ro / "n")}}), "denied: " + s(ro / "n") + READ_ONLY);
}

// ---- move ----

TEST_F(FileOpsTest, MoveRenamesAndMovesIntoFolders) {
  make_file(root / "a.txt", "A");
  mkdirs(root / "dir");
  EXPECT_EQ(ok("move", {{"from", s(root / "a.txt")}, {"to", s(root / "dir")}}),
            (Json{{"from", s(root / "a.txt")}, {"to", s(root / "dir" / "a.txt")}}));
  EXPECT_EQ(read_bytes(root / "dir" / "a.txt"), "A");
  // Missing parents are made.
  ok("move", {{"from", s(root / "dir" / "a.txt")}, {"to", s(root / "p" / "q" / "b.txt")}});
  EXPECT_EQ(read_bytes(root / "p" / "q" / "b.txt"), "A");
  // On Linux a name in another letter case is another name: a plain rename.
  ok("move", {{"from", s(root / "p" / "q" / "b.txt")}, {"to", s(root / "p" / "q" / "B.txt")}});
  EXPECT_EQ(hand::test::entry_names(root / "p" / "q"), std::vector<std::string>{"B.txt"});
  EXPECT_EQ(fails("move", {{"from", s(root / "nope")}, {"to", s(root / "x")}}), "not_found: " + s(root / "nope") + " 不存在");
}

TEST_F(FileOpsTest, MoveNeverReplacesWithoutOverwrite) {
  make_file(root / "a", "A");
  make_file(root / "b", "B");
  EXPECT_EQ(fails("move", {{"from", s(root / "a")}, {"to", s(root / "b")}}), "exists: " + s(root / "b") + " 已经存在");
  EXPECT_EQ(fails("move", {{"from", s(root / "a")}, {"to", s(root / "b")}, {"overwrite", "true"}}), "exists: " + s(root / "b") + " 已经存在");
  EXPECT_EQ(read_bytes(root / "b"), "B");
  ok("move", {{"from", s(root / "a")}, {"to", s(root / "b")}, {"overwrite", true}});
  EXPECT_EQ(read_bytes(root / "b"), "A");
  EXPECT_FALSE(fs::exists(root / "a"));
  // A dangling chain at the target leads to where the file lands; the links stay.
  make_file(root / "c", "C");
  fs::create_symlink(root / "gone", root / "e");
  fs::create_symlink("e", root / "d");
  EXPECT_EQ(ok("move", {{"from", s(root / "c")}, {"to", s(root / "d")}})["to"], s(root / "gone"));
  EXPECT_EQ(read_bytes(root / "gone"), "C");
  EXPECT_TRUE(fs::is_symlink(root / "d"));
}

// A file where a folder is on the way: what failed decides the kind.
TEST_F(FileOpsTest, AFileOnTheWayIsMissingToLookUpsAndThereToFoldersBeingMade) {
  make_file(root / "exists.txt", "x");
  make_file(root / "d" / "in", "i");
  const std::string below = s(root / "exists.txt" / "child.txt");
  struct Case {
    std::string op;
    Json args;
    std::string failure;
  } cases[] = {
      {"stat", {{"path", below}}, NOT_FOUND},
      {"ls", {{"path", below}}, NOT_FOUND},
      {"read", {{"path", below}}, NOT_FOUND},
      {"write", {{"path", below}, {"content", "a"}}, "exists: 目标已经存在"},
      {"mkdir", {{"path", below}}, "exists: 目标已经存在"},
      {"move", {{"from", s(root / "exists.txt")}, {"to", s(root / "d" / "in" / "x")}}, "exists: 目标已经存在"},
      // Both exist: a folder cannot replace a file.
      {"move", {{"from", s(root / "d")}, {"to", s(root / "exists.txt")}, {"overwrite", true}},
       "io: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.op, c.args), c.failure) << c.op << " " << c.args;
  EXPECT_EQ(read_bytes(root / "exists.txt"), "x");
  EXPECT_EQ(read_bytes(root / "d" / "in"), "i");
}

TEST_F(FileOpsTest, MoveIntoItselfIsRefused) {
  mkdirs(root / "d" / "sub");
  const std::string refusal = "bad_request: 不能把文件夹移到它自己里面";
  EXPECT_EQ(fails("move", {{"from", s(root / "d")}, {"to", s(root / "d" / "sub")}}), refusal);
  EXPECT_EQ(fails("move", {{"from", s(root / "d")}, {"to", s(root / "d")}}), refusal);
  EXPECT_EQ(fails("move", {{"from", s(root / "d")}, {"to", s(root / "d" / "new" / "x")}}), refusal);
  make_file(root / "f");
  EXPECT_EQ(fails("move", {{"from", s(root / "f")}, {"to", s(root / "f")}}), refusal);
  EXPECT_TRUE(fs::is_directory(root / "d" / "sub"));
}

TEST_F(FileOpsTest, LinkPlantedAtTheMoveTargetIsJudgedByWhereItLeads) {
  make_file(root / "report.txt", "mine");
  mkdirs(root / "inbox");
  fs::create_symlink(outside / "report.txt", root / "inbox" / "report.txt");
  EXPECT_EQ(fails("move", {{"from", s(root / "report.txt")}, {"to", s(root / "inbox")}, {"overwrite", true}}),
            "denied: " + s(outside / "report.txt") + OUTSIDE_WRITE);
  EXPECT_EQ(hand::test::entry_names(outside), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(read_bytes(root / "report.txt"), "mine");
}

TEST_F(FileOpsTest, MoveAcrossFileSystems) {
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no writable /dev/shm";
  char tmpl[] = "/dev/shm/file_ops.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other = tmpl;
  struct stat a {}, b {};
  ::stat(root.c_str(), &a);
  ::stat(other.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  }
  grant({hand::Root{s(root), true}, hand::Root{s(other), true}});
  make_file(root / "f.txt", "payload");
  ::chmod((root / "f.txt").c_str(), 0640);
  EXPECT_EQ(ok("move", {{"from", s(root / "f.txt")}, {"to", s(other)}})["to"], s(other / "f.txt"));
  EXPECT_EQ(read_bytes(other / "f.txt"), "payload");
  EXPECT_EQ(hand::test::mode_bits(other / "f.txt"), 0640u);
  EXPECT_FALSE(fs::exists(root / "f.txt"));
  EXPECT_EQ(hand::test::entry_names(other), std::vector<std::string>{"f.txt"});  // no temporary file left

  // Onto an existing file only with "overwrite".
  make_file(root / "g.txt", "G");
  make_file(other / "g.txt", "old");
  EXPECT_EQ(fails("move", {{"from", s(root / "g.txt")}, {"to", s(other / "g.txt")}}), "exists: " + s(other / "g.txt") + " 已经存在");
  ok("move", {{"from", s(root / "g.txt")}, {"to", s(other / "g.txt")}, {"overwrite", true}});
  EXPECT_EQ(read_bytes(other / "g.txt"), "G");

  // A folder moves only by rename: the system's error, nothing moved.
  make_file(root / "d" / "in.txt");
  EXPECT_EQ(fails("move", {{"from", s(root / "d")}, {"to", s(other / "d")}}), "io: Invalid cross-device link (os error 18)");
  EXPECT_TRUE(fs::exists(root / "d" / "in.txt"));
  EXPECT_FALSE(fs::exists(other / "d"));
  fs::remove_all(other);
}

TEST_F(FileOpsTest, MoveNeedsRemoveOnTheSourceAndWriteOnTheTarget) {
  make_file(ro / "r.txt");
  make_file(root / "w.txt");
  EXPECT_EQ(fails("move", {{"from", s(ro / "r.txt")}, {"to", s(root / "r.txt")}}), "denied: " + s(ro / "r.txt") + READ_ONLY);
  EXPECT_EQ(fails("move", {{"from", s(root / "w.txt")}, {"to", s(ro / "w.txt")}}), "denied: " + s(ro / "w.txt") + READ_ONLY);
  EXPECT_EQ(fails("move", {{"from", s(root)}, {"to", s(base / "elsewhere")}}), "denied: " + GRANTED_ITSELF);
  grant({}, hand::Mode::full);
  EXPECT_EQ(fails("move", {{"from", s(base)}, {"to", s(root / "x")}}), "denied: " + HOLDS_OWN);
  EXPECT_EQ(fails("move", {{"from", s(home)}, {"to", s(root / "x")}}), "denied: " + ROOT_OR_HOME);
  EXPECT_EQ(fails("move", {{"from", s(root / "w.txt")}, {"to", s(data)}}), "denied: " + OWN_WRITE);
  EXPECT_TRUE(fs::exists(root / "w.txt"));
}

}  // namespace

namespace {

const std::string EACCES_TEXT =
    "os_denied: 系统拒绝访问(权限不够;macOS 上可能要在「系统设置 → 隐私与安全性」里给「Tembrel助手」授权):"
    "Permission denied (os error 13)";

TEST_F(FileOpsTest, RefusalsOfTheSystemAreOsDenied) {
  HAND_AS_NOBODY_WHEN_ROOT();
  const std::string eacces = EACCES_TEXT;
  make_file(root / "locked" / "inner.txt", "in");
  make_file(root / "sealed" / "keep.txt", "k");
  ::chmod((root / "locked").c_str(), 0);
  ::chmod((root / "sealed").c_str(), 0555);
  EXPECT_EQ(fails("stat", {{"path", s(root / "locked" / "inner.txt")}}), eacces);
  EXPECT_EQ(fails("ls", {{"path", s(root / "locked")}}), eacces);
  EXPECT_EQ(fails("write", {{"path", s(root / "sealed" / "new.txt")}, {"content", "x"}}), eacces);
  EXPECT_EQ(fails("write", {{"path", s(root / "sealed" / "keep.txt")}, {"content", "x"}}), eacces);
  EXPECT_EQ(fails("mkdir", {{"path", s(root / "sealed" / "d")}}), eacces);
  // The rename is refused, the copy made, the removal refused: the file is at both places.
  EXPECT_EQ(fails("move", {{"from", s(root / "sealed" / "keep.txt")}, {"to", s(root / "moved.txt")}}), eacces);
  EXPECT_EQ(read_bytes(root / "sealed" / "keep.txt"), "k");
  EXPECT_EQ(read_bytes(root / "moved.txt"), "k");
  ::chmod((root / "locked").c_str(), 0700);
  ::chmod((root / "sealed").c_str(), 0700);
}

}  // namespace

namespace {

// A whole write replaces only what the user may write in place, as cp and the append do: a
// read-only file of one's own and another user's file are refused, and nothing changes.
TEST_F(FileOpsTest, WholeWriteNeedsWritePermissionOnTheFileItReplaces) {
  HAND_AS_NOBODY_WHEN_ROOT_PREPARED(lay_files_of_two_users);
  const auto laid = laid_by_root();
  if (!laid) GTEST_SKIP() << "root lays the other user's file; started as a user, there is none";
  grant({hand::Root{s(*laid), true}});
  for (const auto& f : FILES_OF_TWO_USERS) {
    SCOPED_TRACE(f.name);
    const std::string path = s(*laid / f.name);
    for (const bool append : {false, true}) {
      const Json r = call("write", {{"path", path}, {"content", "new"}, {"append", append}});
      if (f.nobody_may_write) {
        EXPECT_TRUE(r["ok"].get<bool>()) << r;
      } else {
        EXPECT_EQ(r.value("code", "") + ": " + r.value("error", ""), EACCES_TEXT) << "append " << append;
      }
    }
    EXPECT_EQ(read_bytes(*laid / f.name), f.nobody_may_write ? "newnew" : "old");
    EXPECT_EQ(hand::test::mode_bits(*laid / f.name), f.mode);
    struct stat st {};
    ASSERT_EQ(::stat((*laid / f.name).c_str(), &st), 0);
    if (!f.nobody_may_write) {
      EXPECT_EQ(st.st_uid, f.owner);
    }
  }
  EXPECT_EQ(hand::test::entry_names(*laid), (std::vector<std::string>{"mine-readonly.txt", "roots-for-all.txt", "roots.txt"}));
}

// As root a whole write leaves the replaced file its owner and group, so that its user can still
// write it; a new file is root's.
TEST_F(FileOpsTest, WholeWriteAsRootKeepsTheOwnerAndGroupOfTheReplacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {
      {"users.txt", kNobody, kNobody, 0664},
      {"group-only.txt", 0, kNobody, 0640},
      {"owner-only.txt", kNobody, 0, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = make_file(root / c.name, "old");
    ASSERT_EQ(::chown(f.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    EXPECT_EQ(ok("write", {{"path", s(f)}, {"content", "new"}})["size"], 3);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(read_bytes(f), "new");
  }
  ok("write", {{"path", s(root / "fresh.txt")}, {"content", "new"}});
  struct stat st {};
  ASSERT_EQ(::stat((root / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(hand::test::entry_names(root).size(), 4u);  // no temporary file left
}

}  // namespace
