// Path resolution and the access checks, on real folders and real symbolic links.
#include <gtest/gtest.h>

#include "support/as_nobody.h"
#include "support/temp_folder.h"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "access/perms.h"
#include "platform/platform.h"
#include "state/state.h"

namespace hand {
void PrintTo(const OpError& e, std::ostream* os) { *os << "{" << e.code << ": " << e.message << "}"; }
}  // namespace hand

namespace {

namespace fs = std::filesystem;
using hand::AccessScope;
using hand::Mode;
using hand::OpError;
using hand::Root;

const std::string OWN_READ = "这是「Tembrel助手」自己的配置,不能访问";
const std::string OWN_WRITE = "这是「Tembrel助手」自己的配置,不能修改";
const std::string OUTSIDE_READ =
    " 不在你授权给Tembrel的文件夹里。可以在「Tembrel助手」客户端里添加这个文件夹,或者改成「整台电脑」";
const std::string OUTSIDE_WRITE = " 不在你授权给Tembrel的文件夹里";
const std::string READ_ONLY = " 所在的文件夹是只读授权,Tembrel不能修改。可以在客户端里把它改成「可写」";
const std::string ROOT_OR_HOME = "不能删除或移走磁盘根目录 / 主目录";
const std::string GRANTED_ITSELF = "这是授权给Tembrel的文件夹本身,不能删除或移走(要撤销授权请在客户端里移除它)";
const std::string HOLDS_OWN = "这里面有「Tembrel助手」自己的配置,不能删除或移走";
const std::string NO_ROOTS = "还没有授权任何文件夹:请先在「Tembrel助手」客户端里添加一个文件夹";

OpError denied(std::string m) { return OpError{std::move(m), "denied"}; }
OpError bad_request(std::string m) { return OpError{std::move(m), "bad_request"}; }

// The failure of an outcome, or none when it succeeded.
template <class T>
std::optional<OpError> failure(const hand::Outcome<T>& o) {
  if (auto* e = std::get_if<OpError>(&o)) return *e;
  return std::nullopt;
}

class PermsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(tmp.path());
    home = dir(base / "home");
    home_env.emplace("HOME", home.string());
    data = dir(base / "data");
    file(data / "config.json");
    core = std::make_shared<hand::CoreState>();
    core->data_dir = data;
  }

  static fs::path dir(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }

  static fs::path file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }

  AccessScope scope(std::vector<Root> roots, Mode mode = Mode::folders) {
    core->config.roots = std::move(roots);
    core->config.mode = mode;
    return hand::access_scope(*core);
  }

  fs::path resolve(const AccessScope& s, std::string_view text) {
    auto r = hand::resolve_user_path(s, text);
    if (auto e = failure(r)) {
      ADD_FAILURE() << "resolving \"" << text << "\" failed: " << e->message;
      return {};
    }
    return std::get<fs::path>(r);
  }

  hand::test::TempFolder tmp{"perms_test"};
  fs::path base, home, data;
  std::optional<hand::test::ScopedEnv> home_env;  // HOME as the test sets it, restored after
  std::shared_ptr<hand::CoreState> core;
};

TEST(NormalizeLexically, DropsDotsAndNamesBeforeDotDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/../../b", "b"},
      {"../a", "a"},
      {".", ""},
      {"/a/b\\..\\c", "/a/b\\..\\c"},  // "\" is part of the name
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hand::normalize_lexically(in).native(), out) << in;
}

TEST(PathWithin, ComparesWholeNamesByteExactly) {
  struct Case {
    std::string path, base;
    bool within;
  };
  const std::vector<Case> cases = {
      {"/x/Docs/a", "/x/Docs", true},
      {"/x/Docs", "/x/Docs", true},
      {"/x/Docs/", "/x/Docs", true},
      {"/x//Docs/./a", "/x/Docs", true},
      {"/x/docs", "/x/Docs", false},
      {"/x/DOCS/a", "/x/Docs", false},
      {"/x/Docs2", "/x/Docs", false},
      {"/x/g\\secret", "/x/g", false},
      {"/x", "/x/Docs", false},
      {"x/Docs", "/x", false},
      {"/anything/at/all", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hand::path_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

TEST(ExpandTilde, OnlyTildeAloneOrTildeSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "/h/me"},       {"~/docs", "/h/me/docs"}, {"~\\docs", "~\\docs"}, {"~docs", "~docs"},
      {"a/~/b", "a/~/b"},   {"~//etc", "/etc"},       {"/~/x", "/~/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hand::expand_tilde(in, "/h/me").native(), out) << in;
}

TEST_F(PermsTest, ScopeKeepsRootTextsAndLooksThemUp) {
  dir(home / "proj");
  const fs::path ro = dir(base / "ro");
  file(base / "plain.txt");
  const auto s = scope({{"~/proj", true}, {ro.string() + "/", false}, {(base / "plain.txt").string(), true},
                        {(base / "gone").string(), true}});
  ASSERT_EQ(s.roots.size(), 4u);
  EXPECT_EQ(s.roots[0].path, "~/proj");
  EXPECT_EQ(s.roots[0].resolved, home / "proj");
  EXPECT_TRUE(s.roots[0].write);
  EXPECT_EQ(s.roots[1].path, ro.string() + "/");
  EXPECT_EQ(s.roots[1].resolved, ro);
  EXPECT_FALSE(s.roots[1].write);
  EXPECT_EQ(s.roots[2].resolved, std::nullopt);  // a file is no folder
  EXPECT_EQ(s.roots[3].resolved, std::nullopt);
  EXPECT_EQ(s.home, home);
  EXPECT_EQ(s.mode, Mode::folders);
  ASSERT_EQ(s.protected_paths.size(), 2u);
  EXPECT_EQ(s.protected_paths[0], data);
  EXPECT_EQ(s.protected_paths[1], hand::platform::program_file());
}

TEST_F(PermsTest, HomeIsCanonical) {
  fs::create_directory_symlink(home, base / "home_link");
  ::setenv("HOME", (base / "home_link").c_str(), 1);
  EXPECT_EQ(scope({}, Mode::full).home, home);
}

TEST_F(PermsTest, RootTextWithNulGrantsNothing) {
  const fs::path r = dir(base / "r");
  const auto s = scope({{r.string() + std::string("\0/elsewhere", 11), true}});
  EXPECT_EQ(s.roots[0].resolved, std::nullopt);
  EXPECT_TRUE(failure(hand::check_read(s, r / "a")));
  EXPECT_TRUE(std::holds_alternative<std::error_code>(hand::resolve_through_links(r.string() + std::string("\0x", 2))));
}

TEST_F(PermsTest, TildeArgumentsExpandAgainstHome) {
  const fs::path r = dir(base / "r");
  dir(home / "docs");
  const auto s = scope({{r.string(), true}});
  EXPECT_EQ(resolve(s, "~"), home);
  EXPECT_EQ(resolve(s, "~/docs"), home / "docs");
  EXPECT_EQ(resolve(s, " ~/docs/new.txt "), home / "docs" / "new.txt");
  EXPECT_EQ(resolve(s, "~\\docs"), r / "~\\docs");
  EXPECT_EQ(resolve(s, "~docs"), r / "~docs");
}

TEST_F(PermsTest, NulInPathIsRefusedFirst) {
  const auto s = scope({{dir(base / "r").string(), true}});
  for (const std::string& text : {std::string("a\0b", 3), std::string("~/\0", 3), std::string(" \0 ", 3)}) {
    EXPECT_EQ(failure(hand::resolve_user_path(s, text)), bad_request("路径里有非法字符"));
  }
}

TEST_F(PermsTest, BlankPathIsDefaultFolder) {
  const fs::path r = dir(base / "r");
  const auto s = scope({{r.string(), true}});
  for (const char* text : {"", "   ", "\t\n", "\u3000 \u00a0"}) EXPECT_EQ(resolve(s, text), r) << text;
}

TEST_F(PermsTest, DefaultFolderOrder) {
  const fs::path a = dir(base / "a"), b = dir(base / "b"), c = dir(base / "c");
  const std::string gone = (base / "gone").string();
  const std::string plain = file(base / "plain").string();
  struct Case {
    std::vector<Root> roots;
    Mode mode;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{{gone, true}, {a.string(), false}, {b.string(), true}, {c.string(), true}}, Mode::folders, b},
      {{{gone, true}, {a.string(), false}, {b.string(), false}}, Mode::folders, a},
      {{{plain, true}, {b.string(), false}}, Mode::folders, b},
      {{{gone, true}}, Mode::folders, home},
      {{}, Mode::folders, home},
      {{{a.string(), true}}, Mode::full, home},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto s = scope(cases[i].roots, cases[i].mode);
    EXPECT_EQ(hand::default_folder(s), cases[i].expected) << "case " << i;
    EXPECT_EQ(resolve(s, "docs/a.txt"), cases[i].expected / "docs" / "a.txt") << "case " << i;
  }
}

TEST_F(PermsTest, DotsAndMissingTails) {
  const fs::path a = dir(base / "a");
  fs::create_directory_symlink(a, base / "lnk");
  const auto s = scope({}, Mode::full);
  const std::string b = base.string();
  EXPECT_EQ(resolve(s, "/../.." + b + "/./a/x/../y"), a / "y");
  EXPECT_EQ(resolve(s, "/.."), fs::path("/"));
  EXPECT_EQ(resolve(s, b + "/a/missing1/missing2"), a / "missing1" / "missing2");
  EXPECT_EQ(resolve(s, b + "/lnk/new/f.txt"), a / "new" / "f.txt");
  EXPECT_EQ(resolve(s, b + "/lnk/"), a);
}

TEST_F(PermsTest, RelativeBareMissingNameGivesNotFound) {
  auto r = hand::resolve_through_links("perms-test-name-that-does-not-exist");
  ASSERT_TRUE(std::holds_alternative<std::error_code>(r));
  EXPECT_EQ(std::get<std::error_code>(r), std::errc::no_such_file_or_directory);
}

// n links chain/l1 -> ... -> chain/ln -> ../nowhere/deep, none of it existing at the end.
class LinkChainTest : public PermsTest {
 protected:
  fs::path chain(int n) {
    const fs::path d = dir(base / "chain");
    for (int i = 1; i < n; ++i) {
      const fs::path next = "l" + std::to_string(i + 1);
      fs::create_symlink(i % 2 ? next : d / next, d / ("l" + std::to_string(i)));  // relative and absolute
    }
    fs::create_symlink("../nowhere/deep", d / ("l" + std::to_string(n)));
    return d / "l1";
  }
};

TEST_F(LinkChainTest, FortyDanglingLinksAreFollowed) {
  const fs::path start = chain(40);
  auto r = hand::resolve_through_links(start / "tail");
  ASSERT_TRUE(std::holds_alternative<fs::path>(r)) << std::get<std::error_code>(r).message();
  EXPECT_EQ(std::get<fs::path>(r), base / "nowhere" / "deep" / "tail");
}

TEST_F(LinkChainTest, FortyOneLinksAreTooMany) {
  const fs::path start = chain(41);
  auto r = hand::resolve_through_links(start / "tail");
  ASSERT_TRUE(std::holds_alternative<std::error_code>(r));
  const auto ec = std::get<std::error_code>(r);
  EXPECT_EQ(ec.message(), "符号链接层数太多");
  EXPECT_EQ(ec, hand::too_many_links_error());
  EXPECT_NE(ec, std::errc::no_such_file_or_directory);
  EXPECT_NE(ec, std::errc::permission_denied);
  EXPECT_NE(ec, std::errc::file_exists);

  const auto s = scope({}, Mode::full);
  const std::string text = (start / "tail").string();
  EXPECT_EQ(failure(hand::resolve_user_path(s, "  " + text + "\t")), bad_request("路径无效:" + text));
}

TEST_F(LinkChainTest, ExistingEndNeedsNoCount) {
  const fs::path start = chain(41);
  dir(base / "nowhere" / "deep");
  auto r = hand::resolve_through_links(start / "tail");
  ASSERT_TRUE(std::holds_alternative<fs::path>(r));
  EXPECT_EQ(std::get<fs::path>(r), base / "nowhere" / "deep" / "tail");
}

TEST_F(PermsTest, LinkOutOfRootIsJudgedByItsTarget) {
  const fs::path r = dir(base / "r");
  const fs::path outside = dir(base / "outside");
  fs::create_directory_symlink(outside, r / "out");
  fs::create_symlink(outside / "new.txt", r / "dangling");
  fs::create_directory_symlink("sub", r / "in");
  dir(r / "sub");
  const auto s = scope({{r.string(), true}});

  const fs::path through = resolve(s, (r / "out" / "f.txt").string());
  EXPECT_EQ(through, outside / "f.txt");
  EXPECT_EQ(failure(hand::check_read(s, through)), denied((outside / "f.txt").string() + OUTSIDE_READ));
  EXPECT_EQ(hand::check_write(s, through), denied((outside / "f.txt").string() + OUTSIDE_WRITE));

  const fs::path dangling = resolve(s, "dangling");
  EXPECT_EQ(dangling, outside / "new.txt");
  EXPECT_EQ(hand::check_write(s, dangling), denied((outside / "new.txt").string() + OUTSIDE_WRITE));

  const fs::path inside = resolve(s, "in/x");
  EXPECT_EQ(inside, r / "sub" / "x");
  EXPECT_EQ(hand::check_write(s, inside), std::nullopt);
}

TEST_F(PermsTest, NestedRootsBothWays) {
  const fs::path a = dir(base / "a");
  const fs::path b = dir(a / "b");
  {  // read-only outer, writable inner, in both orders
    for (auto roots : {std::vector<Root>{{a.string(), false}, {b.string(), true}},
                       std::vector<Root>{{b.string(), true}, {a.string(), false}}}) {
      const auto s = scope(roots);
      EXPECT_EQ(hand::check_read(s, b / "f"), hand::Outcome<bool>(true));
      EXPECT_EQ(hand::check_read(s, a / "f"), hand::Outcome<bool>(false));
      EXPECT_EQ(hand::check_write(s, b / "f"), std::nullopt);
      EXPECT_EQ(hand::check_write(s, a / "f"), denied((a / "f").string() + READ_ONLY));
    }
  }
  {  // writable outer, read-only inner: nothing becomes read-only
    const auto s = scope({{a.string(), true}, {b.string(), false}});
    EXPECT_EQ(hand::check_read(s, b / "f"), hand::Outcome<bool>(true));
    EXPECT_EQ(hand::check_write(s, b / "f"), std::nullopt);
  }
}

TEST_F(PermsTest, DataFolderIsClosedEvenForWholeComputer) {
  const fs::path parent = dir(base / "p");
  data = dir(parent / "data");
  core->data_dir = data;
  for (const auto& s : {scope({}, Mode::full), scope({{base.string(), true}})}) {
    for (const fs::path& p : {data, data / "config.json", data / "new" / "x"}) {
      EXPECT_EQ(failure(hand::check_read(s, p)), denied(OWN_READ)) << p;
      EXPECT_EQ(hand::check_write(s, p), denied(OWN_WRITE)) << p;
      EXPECT_EQ(hand::check_remove(s, p), denied(OWN_WRITE)) << p;
    }
    EXPECT_EQ(hand::check_remove(s, parent), denied(HOLDS_OWN));
    EXPECT_EQ(hand::check_remove(s, parent / "other"), std::nullopt);
    EXPECT_EQ(hand::check_read(s, parent / "data2"), hand::Outcome<bool>(true));
  }
}

TEST_F(PermsTest, DataFolderReachedThroughLinkToMissingFolder) {
  fs::create_directory_symlink(base / "real" / "data", base / "data_link");
  core->data_dir = base / "data_link";
  const auto s = scope({}, Mode::full);
  EXPECT_EQ(s.protected_paths[0], base / "real" / "data");
  EXPECT_EQ(hand::check_write(s, base / "real" / "data" / "config.json"), denied(OWN_WRITE));
  EXPECT_EQ(hand::check_remove(s, base / "real"), denied(HOLDS_OWN));
}

TEST_F(PermsTest, ProgramFileIsClosed) {
  const auto exe = hand::platform::program_file();
  ASSERT_TRUE(exe);
  const auto s = scope({}, Mode::full);
  EXPECT_EQ(failure(hand::check_read(s, *exe)), denied(OWN_READ));
  EXPECT_EQ(hand::check_write(s, *exe), denied(OWN_WRITE));
  EXPECT_EQ(hand::check_remove(s, *exe), denied(OWN_WRITE));
  EXPECT_EQ(hand::check_remove(s, exe->parent_path()), denied(HOLDS_OWN));
}

TEST_F(PermsTest, RemoveRefusals) {
  const fs::path r = dir(base / "r");
  const fs::path ro = dir(base / "ro");
  struct Case {
    Mode mode;
    std::vector<Root> roots;
    fs::path path;
    std::optional<OpError> expected;
  };
  const std::vector<Case> cases = {
      {Mode::full, {{r.string(), true}}, "/", denied(ROOT_OR_HOME)},
      {Mode::full, {{r.string(), true}}, home, denied(ROOT_OR_HOME)},
      {Mode::full, {{r.string(), true}}, r, denied(GRANTED_ITSELF)},
      {Mode::full, {{r.string(), true}}, base, denied(HOLDS_OWN)},
      {Mode::full, {{r.string(), true}}, r / "f.txt", std::nullopt},
      {Mode::folders, {{r.string(), true}}, r / "f.txt", std::nullopt},
      {Mode::folders, {{r.string(), true}}, r / "sub", std::nullopt},
      {Mode::folders, {{r.string(), true}}, r, denied(GRANTED_ITSELF)},
      {Mode::folders, {{ro.string(), false}}, ro, denied(ro.string() + READ_ONLY)},
      {Mode::folders, {{ro.string(), false}}, ro / "f", denied((ro / "f").string() + READ_ONLY)},
      {Mode::folders, {{r.string(), true}}, "/", denied("/" + OUTSIDE_WRITE)},
      // the home folder inside a writable root: refused as home before as a root
      {Mode::folders, {{home.string(), true}}, home, denied(ROOT_OR_HOME)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto s = scope(cases[i].roots, cases[i].mode);
    EXPECT_EQ(hand::check_remove(s, cases[i].path), cases[i].expected) << "case " << i << " " << cases[i].path;
  }
}

TEST_F(PermsTest, LetterCaseMakesAnotherFolder) {
  const fs::path upper = dir(base / "x" / "Docs");
  const fs::path lower = dir(base / "x" / "docs");
  dir(base / "x" / "Docs2");
  {
    const auto s = scope({{upper.string(), false}});
    const fs::path in_lower = resolve(s, (lower / "a.txt").string());
    EXPECT_EQ(in_lower, lower / "a.txt");
    EXPECT_EQ(failure(hand::check_read(s, in_lower)), denied(in_lower.string() + OUTSIDE_READ));
    EXPECT_EQ(hand::check_read(s, resolve(s, (upper / "a.txt").string())), hand::Outcome<bool>(false));
    EXPECT_TRUE(failure(hand::check_read(s, base / "x" / "Docs2")));
  }
  {  // equality with a granted folder is byte-exact too
    const auto s = scope({{upper.string(), true}, {(base / "x").string(), true}});
    EXPECT_EQ(hand::check_remove(s, upper), denied(GRANTED_ITSELF));
    EXPECT_EQ(hand::check_remove(s, lower), std::nullopt);
  }
}

TEST_F(PermsTest, BackslashNameBesideRootIsOutside) {
  const fs::path g = dir(base / "g");
  const fs::path secret = file(base / "g\\secret");
  const auto s = scope({{g.string(), true}});
  const fs::path p = resolve(s, secret.string());
  EXPECT_EQ(p, secret);
  EXPECT_EQ(failure(hand::check_read(s, p)), denied(secret.string() + OUTSIDE_READ));
  EXPECT_EQ(resolve(s, "..\\secret"), g / "..\\secret");  // a single name inside g
}

TEST_F(PermsTest, DeletedRootGrantsNothing) {
  const fs::path r = dir(base / "r");
  file(r / "f.txt");
  fs::remove_all(r);
  const auto s = scope({{r.string(), true}});
  EXPECT_EQ(s.roots[0].resolved, std::nullopt);
  EXPECT_EQ(failure(hand::check_read(s, r / "f.txt")), denied((r / "f.txt").string() + OUTSIDE_READ));
  EXPECT_EQ(failure(hand::check_read(s, home)), denied(home.string() + OUTSIDE_READ));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, std::nullopt)), denied(NO_ROOTS));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, std::string(" "))), denied(NO_ROOTS));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, home.string())), denied(NO_ROOTS));
  // a text that cannot be resolved fails with its own message first
  EXPECT_EQ(failure(hand::resolve_work_dir(s, std::string("a\0b", 3))), bad_request("路径里有非法字符"));
}

TEST_F(PermsTest, WorkDir) {
  const fs::path r = dir(base / "r");
  dir(r / "sub");
  file(r / "file.txt");
  fs::create_directory_symlink(r / "sub", r / "sub_link");
  const fs::path outside = dir(base / "outside");
  const auto s = scope({{r.string(), false}});

  EXPECT_EQ(hand::resolve_work_dir(s, std::nullopt), hand::Outcome<fs::path>(r));
  EXPECT_EQ(hand::resolve_work_dir(s, std::string("  ")), hand::Outcome<fs::path>(r));
  EXPECT_EQ(hand::resolve_work_dir(s, std::string("sub")), hand::Outcome<fs::path>(r / "sub"));
  EXPECT_EQ(hand::resolve_work_dir(s, std::string("sub_link")), hand::Outcome<fs::path>(r / "sub"));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, std::string("file.txt"))),
            (OpError{"工作目录不存在:" + (r / "file.txt").string(), "not_found"}));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, std::string("missing"))),
            (OpError{"工作目录不存在:" + (r / "missing").string(), "not_found"}));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, outside.string())), denied(outside.string() + OUTSIDE_READ));
  EXPECT_EQ(failure(hand::resolve_work_dir(s, data.string())), denied(OWN_READ));

  const auto full = scope({}, Mode::full);
  EXPECT_EQ(hand::resolve_work_dir(full, std::nullopt), hand::Outcome<fs::path>(home));
}

TEST_F(PermsTest, DisplayTextOfInvalidBytes) {
  const fs::path odd = base / "caf\xff";
  const auto s = scope({{dir(base / "r").string(), true}});
  EXPECT_EQ(hand::check_write(s, odd), denied(base.string() + "/caf\xEF\xBF\xBD" + OUTSIDE_WRITE));
}

}  // namespace

// Where the kernel really lands for a resolved path: the path itself when it exists, else its
// nearest existing ancestor with the missing names after it.
fs::path kernel_location(const fs::path& p) {
  fs::path probe = p;
  std::vector<fs::path> missing;
  for (;;) {
    const int fd = ::open(probe.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
      ::close(fd);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
      return real;
    }
    if (!probe.has_relative_path()) return p;
    missing.push_back(probe.filename());
    probe = probe.parent_path();
  }
}

// Every path that passes a check must pass it where the kernel lands, and each hostile path
// must fail.
class LinkEscapeTest : public PermsTest {
 protected:
  enum class Check { read, write, remove, work_dir };

  // The outcome of one check on one argument, verified against the kernel's own answer.
  bool allowed(const AccessScope& s, const std::string& text, Check check) {
    if (check == Check::work_dir) {
      auto r = hand::resolve_work_dir(s, text);
      if (failure(r)) return false;
      const fs::path real = kernel_location(std::get<fs::path>(r));
      EXPECT_FALSE(failure(hand::check_read(s, real))) << text << " lands in " << real;
      return true;
    }
    auto r = hand::resolve_user_path(s, text);
    if (failure(r)) return false;
    const fs::path resolved = std::get<fs::path>(r);
    const fs::path real = kernel_location(resolved);
    auto verdict = [&](const fs::path& p) {
      switch (check) {
        case Check::read: return !failure(hand::check_read(s, p)).has_value();
        case Check::write: return !hand::check_write(s, p).has_value();
        default: return !hand::check_remove(s, p).has_value();
      }
    };
    const bool ok = verdict(resolved);
    if (ok) EXPECT_TRUE(verdict(real)) << text << " resolved to " << resolved << " but lands in " << real;
    return ok;
  }

  static std::string dots(const fs::path& from, int n) {
    std::string s = from.string();
    for (int i = 0; i < n; ++i) s += "/dot";
    return s;
  }
};

TEST_F(LinkEscapeTest, LinkChainsDoNotHideALinkOut) {
  const fs::path g = dir(base / "g"), ro = dir(base / "ro"), out = dir(base / "out");
  file(out / "secret");
  file(ro / "kept");
  dir(g / "sub");
  file(g / "sub" / "mine");
  fs::create_directory_symlink(".", g / "dot");
  fs::create_directory_symlink(out, g / "esc");
  fs::create_directory_symlink(ro, g / "to_ro");
  fs::create_directory_symlink(data, g / "to_data");
  fs::create_symlink(out / "secret", g / "esc_file");
  const auto s = scope({{g.string(), true}, {ro.string(), false}});

  struct Case {
    std::string text;
    Check check;
    bool allowed;
  };
  const std::string chain = dots(g, 41);
  const std::vector<Case> cases = {
      {chain + "/esc/secret", Check::read, false},
      {chain + "/esc_file", Check::read, false},
      {chain + "/esc/new.txt", Check::write, false},
      {chain + "/esc_file", Check::write, false},
      {chain + "/esc/secret", Check::remove, false},
      {chain + "/esc", Check::work_dir, false},
      {chain + "/to_ro/kept", Check::write, false},
      {chain + "/to_ro/new.txt", Check::write, false},
      {chain + "/to_data/config.json", Check::read, false},
      {chain + "/to_data/config.json", Check::write, false},
      {dots(g, 60) + "/esc/secret", Check::read, false},
      // Chains the kernel itself can follow stay usable.
      {dots(g, 39) + "/sub/mine", Check::read, true},
      {dots(g, 39) + "/sub/new.txt", Check::write, true},
      {dots(g, 39) + "/to_ro/kept", Check::read, true},
      {dots(g, 39) + "/sub", Check::work_dir, true},
      {(g / "sub" / "mine").string(), Check::remove, true},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(s, c.text, c.check), c.allowed) << c.text;
}

TEST_F(LinkEscapeTest, ProcRootChainsInWholeComputerMode) {
  const auto s = scope({}, Mode::full);
  std::string chain;
  for (int i = 0; i < 21; ++i) chain += "/proc/self/root";
  const auto exe = hand::platform::program_file();
  ASSERT_TRUE(exe);
  const std::vector<std::pair<std::string, Check>> refused = {
      {chain + data.string() + "/config.json", Check::read},
      {chain + data.string() + "/config.json", Check::write},
      {chain + data.string() + "/new.json", Check::write},
      {chain + exe->string(), Check::write},
      {chain + exe->string(), Check::read},
  };
  for (const auto& [text, check] : refused) EXPECT_FALSE(allowed(s, text, check)) << text;
  EXPECT_TRUE(allowed(s, chain + base.string() + "/elsewhere.txt", Check::write));
}

TEST_F(PermsTest, NameBehindUnreadableFolderIsNotTrusted) {
  HAND_AS_NOBODY_WHEN_ROOT();
  const fs::path r = dir(base / "r");
  const fs::path closed = dir(r / "closed");
  fs::create_directory_symlink(base, closed / "up");
  fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_write);  // no search
  auto res = hand::resolve_through_links(closed / "up" / "x");
  fs::permissions(closed, fs::perms::owner_all);
  EXPECT_TRUE(std::holds_alternative<std::error_code>(res));
}
