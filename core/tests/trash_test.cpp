// "delete": to the freedesktop trash of a temporary XDG_DATA_HOME, checked on its files (the
// `gio trash --list` view needs the trash:// backend of gvfs, which is not installed); and the
// places that may never be deleted.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include <glib.h>

#include "support/file_ops_fixture.h"

namespace {

namespace fs = std::filesystem;
using hand::Json;
using namespace hand::test;

// GIO reads XDG_DATA_HOME and HOME once per process, so both are set, and read by GIO, before
// anything runs; the tests' own HOME changes later do not reach it.
const fs::path& trash_home() {
  static const fs::path home = [] {
    std::string tmpl = (fs::temp_directory_path() / "trash_home.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path dir(tmpl);
    fs::create_directories(dir / "home");
    ::setenv("XDG_DATA_HOME", tmpl.c_str(), 1);
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    (void)g_get_user_data_dir();
    (void)g_get_home_dir();
    ::setenv("HOME", old_home.c_str(), 1);
    // Every test of the program starts with this, whether it trashes anything or not.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(trash_home(), ec);
    });
    return dir;
  }();
  return home;
}
const fs::path& g_trash_home_set = trash_home();

class TrashTest : public FileOpsFixture {
 protected:
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(trash_home(), ec);
  }
  fs::path trash() const { return trash_home() / "Trash"; }
};

TEST_F(TrashTest, FilesAndFoldersGoToTheTrashWithTheirInfo) {
  make_file(root / "note.txt", "keep me");
  make_file(root / "folder" / "inner" / "deep.txt", "deep");
  EXPECT_EQ(ok("delete", {{"path", s(root / "note.txt")}}), (Json{{"path", s(root / "note.txt")}, {"trashed", true}}));
  EXPECT_EQ(ok("delete", {{"path", s(root / "folder")}}), (Json{{"path", s(root / "folder")}, {"trashed", true}}));
  EXPECT_FALSE(fs::exists(root / "note.txt"));
  EXPECT_FALSE(fs::exists(root / "folder"));
  EXPECT_EQ(read_bytes(trash() / "files" / "note.txt"), "keep me");
  EXPECT_EQ(read_bytes(trash() / "files" / "folder" / "inner" / "deep.txt"), "deep");
  const auto info = read_bytes(trash() / "info" / "note.txt.trashinfo");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info->find("Path=" + s(root / "note.txt")), std::string::npos) << *info;
  EXPECT_NE(info->find("DeletionDate="), std::string::npos);
  ASSERT_TRUE(fs::exists(trash() / "info" / "folder.trashinfo"));
}

TEST_F(TrashTest, DeletingThroughALinkTrashesTheTargetAndKeepsTheLink) {
  make_file(root / "target.txt", "t");
  fs::create_symlink(root / "target.txt", root / "link");
  EXPECT_EQ(ok("delete", {{"path", s(root / "link")}})["path"], s(root / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_FALSE(fs::exists(root / "target.txt"));
}

TEST_F(TrashTest, PlacesThatAreNeverDeleted) {
  make_file(ro / "r.txt");
  fs::create_symlink(outside / "secret.txt", root / "out");
  EXPECT_EQ(fails("delete", {{"path", s(root)}}), "denied: " + GRANTED_ITSELF);
  EXPECT_EQ(fails("delete", {{"path", s(ro / "r.txt")}}), "denied: " + s(ro / "r.txt") + READ_ONLY);
  EXPECT_EQ(fails("delete", {{"path", s(root / "out")}}), "denied: " + s(outside / "secret.txt") + OUTSIDE_WRITE);
  EXPECT_EQ(fails("delete", {{"path", s(root / "nope")}}), "not_found: " + s(root / "nope") + " 不存在");
  grant({hand::Root{s(root), true}}, hand::Mode::full);
  EXPECT_EQ(fails("delete", {{"path", "/"}}), "denied: " + ROOT_OR_HOME);
  EXPECT_EQ(fails("delete", {{"path", "~"}}), "denied: " + ROOT_OR_HOME);
  EXPECT_EQ(fails("delete", {{"path", s(base)}}), "denied: " + HOLDS_OWN);
  EXPECT_EQ(fails("delete", {{"path", s(data)}}), "denied: " + OWN_WRITE);
  EXPECT_EQ(fails("delete", {{"path", s(data / "config.json")}}), "denied: " + OWN_WRITE);
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_TRUE(fs::exists(ro / "r.txt"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

TEST_F(TrashTest, WhenTheTrashCannotTakeItNothingIsDeleted) {
  make_file(root / "stays.txt", "s");
  // A file where the trash folder should be: the trash cannot be made.
  std::error_code ec;
  fs::rename(trash(), trash_home() / "Trash.aside", ec);
  make_file(trash(), "not a folder");
  const std::string failure = fails("delete", {{"path", s(root / "stays.txt")}});
  EXPECT_EQ(failure.rfind("io: 没能移到废纸篓 / 回收站:", 0), 0u) << failure;
  EXPECT_GT(failure.size(), std::string("io: 没能移到废纸篓 / 回收站:").size());
  EXPECT_EQ(read_bytes(root / "stays.txt"), "s");
  fs::remove(trash());
  fs::rename(trash_home() / "Trash.aside", trash(), ec);
}

}  // namespace
