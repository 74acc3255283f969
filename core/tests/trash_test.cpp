// "delete": to the freedesktop trash of a temporary XDG_DATA_HOME, or of a disk of its own,
// checked on its files and with trash-cli's `trash-list` (the `gio trash --list` view needs the
// trash:// backend of gvfs, which is not installed); and the places that may never be deleted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>

#include "support/command_output.h"
#include "support/failing_flush_disk.h"
#include "support/file_ops_fixture.h"
#include "support/scratch_disk.h"
#include "support/strings.h"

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

const std::string TRASH_FAILED = "io: 没能移到废纸篓 / 回收站:";
const std::string TRASH_ITSELF = TRASH_FAILED + "这是废纸篓自己的文件夹";
const std::string TOO_LONG = "File name too long (os error 36)";

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The bytes a "Path" of an info file stands for.
std::string percent_decoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Checks an info file as freedesktop trash readers expect it: its three lines, "Path" escaped and
// naming `original` (relative to the disk's top folder outside the home trash).
void expect_info(const fs::path& info, const std::string& original) {
  const auto text = read_bytes(info);
  ASSERT_TRUE(text) << "no info file " << info;
  const std::string head = "[Trash Info]\nPath=";
  ASSERT_EQ(text->rfind(head, 0), 0u) << *text;
  const std::size_t end = text->find('\n', head.size());
  ASSERT_NE(end, std::string::npos) << *text;
  const std::string path = text->substr(head.size(), end - head.size());
  EXPECT_EQ(path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"), std::string::npos)
      << "unescaped bytes in " << path;
  EXPECT_EQ(percent_decoded(path), original);
  const std::string date = text->substr(end + 1);
  EXPECT_EQ(date.rfind("DeletionDate=", 0), 0u) << date;
  EXPECT_EQ(date.size(), std::string("DeletionDate=2024-05-06T07:08:09\n").size()) << date;
}

// What `trash-list` of trash-cli prints, errors included, for the home trash of the tests and
// the trash of every mounted disk.
std::string trash_list() {
  EXPECT_EQ(::access("/usr/bin/trash-list", X_OK), 0) << "trash-list is missing (trash-cli: scripts/install-deps.sh)";
  return command_output("XDG_DATA_HOME='" + trash_home().string() + "' /usr/bin/trash-list 2>&1");
}

// Names of 238 to 246 bytes and more: long document titles, in Chinese and in ASCII. The info
// file's name is 10 bytes longer, and a second item of one name gets a number in it.
struct LongName {
  std::string name;
  bool trashed;
};
std::vector<LongName> long_names() {
  return {
      {repeat("文", 78) + ".txt", true},   // 238 bytes
      {repeat("文", 79) + ".txt", true},   // 241
      {repeat("档", 80) + ".txt", true},   // 244
      {repeat("a", 241) + ".txt", true},   // 245: the info file's name is 255 bytes
      {repeat("b", 242) + ".txt", false},  // 246
      {repeat("文", 81) + ".txt", false},  // 247
      {repeat("文", 82) + ".txt", false},  // 250
  };
}

class TrashTest : public FileOpsFixture {
 protected:
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(trash_home(), ec);
  }
  fs::path trash() const { return trash_home() / "Trash"; }

  // Deletes each long name in `folder` and checks it in `bin` (the trash folder that holds
  // info/ and files/), its Path as `original` gives it; then a second item of the longest name
  // that is trashed, whose numbered name is too long.
  void trash_long_names(const fs::path& folder, const fs::path& bin, const std::function<std::string(const fs::path&)>& original) {
    std::vector<std::string> listed;
    for (const auto& c : long_names()) {
      SCOPED_TRACE(std::to_string(c.name.size()) + " bytes");
      const fs::path item = make_file(folder / c.name, "title " + std::to_string(c.name.size()));
      const auto info_before = entry_names(bin / "info");
      const auto files_before = entry_names(bin / "files");
      if (c.trashed) {
        EXPECT_EQ(ok("delete", {{"path", item.string()}}), (Json{{"path", item.string()}, {"trashed", true}}));
        EXPECT_FALSE(fs::exists(item));
        EXPECT_EQ(read_bytes(bin / "files" / c.name), "title " + std::to_string(c.name.size()));
        expect_info(bin / "info" / (c.name + ".trashinfo"), original(item));
        listed.push_back(item.string());
      } else {
        const std::string failure = fails("delete", {{"path", item.string()}});
        EXPECT_EQ(failure.rfind(TRASH_FAILED, 0), 0u) << failure;
        EXPECT_TRUE(ends_with(failure, TOO_LONG)) << failure;
        EXPECT_EQ(read_bytes(item), "title " + std::to_string(c.name.size()));
        EXPECT_EQ(entry_names(bin / "info"), info_before);
        EXPECT_EQ(entry_names(bin / "files"), files_before);
        fs::remove(item);
      }
    }
    // The 245-byte name again: as "aaa….2.txt" its info file's name would be 257 bytes.
    const std::string again = repeat("a", 241) + ".txt";
    const fs::path second = make_file(folder / "again" / again, "second");
    const std::string failure = fails("delete", {{"path", second.string()}});
    EXPECT_TRUE(failure.rfind(TRASH_FAILED, 0) == 0 && ends_with(failure, TOO_LONG)) << failure;
    EXPECT_EQ(read_bytes(second), "second");
    // And a 241-byte one, which has the room: it becomes "文….2.txt".
    const std::string roomy = repeat("文", 79) + ".txt";
    const fs::path third = make_file(folder / "again" / roomy, "third");
    ok("delete", {{"path", third.string()}});
    EXPECT_EQ(read_bytes(bin / "files" / (repeat("文", 79) + ".2.txt")), "third");
    expect_info(bin / "info" / (repeat("文", 79) + ".2.txt.trashinfo"), original(third));
    listed.push_back(third.string());

    // trash-cli reads every entry, and nothing it cannot parse.
    const std::string list = trash_list();
    for (const auto& path : listed) EXPECT_NE(list.find(" " + path + "\n"), std::string::npos) << path << " not in\n" << list;
    EXPECT_EQ(list.find(bin.string()), std::string::npos) << list;
  }
};


TEST_F(TrashTest, LongNamesAreTrashedWithTheirInfoOrNotAtAll) {
  trash_long_names(root, trash(), [](const fs::path& p) { return p.string(); });
}

TEST_F(TrashTest, LongNamesOnAnotherDiskGoToItsTrashWithTheirInfoOrNotAtAll) {
  const auto disk = ScratchDisk::ext4(16 << 20);
  if (disk->unavailable()) GTEST_SKIP() << "no disk of its own: " << *disk->unavailable();
  grant({hand::Root{s(root), true}, hand::Root{s(disk->path()), true}});
  // Made by the first delete.
  const fs::path bin = disk->path() / (".Trash-" + std::to_string(::geteuid()));
  const std::string top = disk->path().string() + "/";
  trash_long_names(disk->path() / "docs", bin, [&](const fs::path& p) { return p.string().substr(top.size()); });
}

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

namespace {

TEST_F(TrashTest, OddNamesAreRestoredToTheirExactBytes) {
  const std::vector<std::string> names = {
      "with space.txt", "100%.txt", "new\nline", "back\\slash", "表情😀.md", ".hidden",
      "a?b#c&d=e+f;g.txt", "-dash", "文件",
  };
  std::vector<std::string> paths;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path item = make_file(root / "odd" / name, name);
    ok("delete", {{"path", s(item)}});
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(read_bytes(trash() / "files" / name), name);
    expect_info(trash() / "info" / (name + ".trashinfo"), item.string());
    paths.push_back(item.string());
  }
  const std::string list = trash_list();
  for (const auto& path : paths) EXPECT_NE(list.find(" " + path + "\n"), std::string::npos) << path << " not in\n" << list;

  // A name that is no UTF-8, which no call can spell but a link can lead to.
  const std::string bytes = "bytes \xff\xfe.bin";
  const fs::path target = make_file(root / "odd" / bytes, "raw");
  fs::create_symlink(target, root / "odd" / "to-bytes");
  ok("delete", {{"path", s(root / "odd" / "to-bytes")}});
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(read_bytes(trash() / "files" / bytes), "raw");
  expect_info(trash() / "info" / (bytes + ".trashinfo"), target.string());
}

// The trash of a disk other than the home trash's: $topdir/.Trash/$uid only when .Trash is a
// sticky folder and no link, else $topdir/.Trash-$uid, which must be a folder of the user's own.
TEST_F(TrashTest, TheTrashOfAnotherDiskIsChosenByTheRulesOfTheTrash) {
  const auto disk = ScratchDisk::ext4(16 << 20);
  if (disk->unavailable()) GTEST_SKIP() << "no disk of its own: " << *disk->unavailable();
  grant({hand::Root{s(root), true}, hand::Root{s(disk->path()), true}});
  const fs::path top = disk->path();
  const std::string uid = std::to_string(::geteuid());
  const fs::path aside = mkdirs(base / "aside");
  struct DiskCase {
    const char* what;
    std::function<void()> prepare;
    const char* bin;  // relative to the top folder; none: refused
  };
  const DiskCase disk_cases[] = {
      {"nothing there yet", [] {}, ".Trash-UID"},
      {"a shared sticky .Trash", [&] { fs::create_directory(top / ".Trash"); ::chmod((top / ".Trash").c_str(), 01777); },
       ".Trash/UID"},
      {"a shared .Trash without the sticky bit", [&] { fs::create_directory(top / ".Trash"); ::chmod((top / ".Trash").c_str(), 0777); },
       ".Trash-UID"},
      {".Trash a link to a sticky folder",
       [&] {
         ::chmod(aside.c_str(), 01777);
         fs::create_directory_symlink(aside, top / ".Trash");
       },
       ".Trash-UID"},
      {"the user's folder in a sticky .Trash is a link",
       [&] {
         fs::create_directory(top / ".Trash");
         ::chmod((top / ".Trash").c_str(), 01777);
         fs::create_directory_symlink(aside, top / ".Trash" / uid);
       },
       ".Trash-UID"},
      {".Trash-UID a link", [&] { fs::create_directory_symlink(aside, top / (".Trash-" + uid)); }, nullptr},
      {".Trash-UID of another user",
       [&] {
         fs::create_directory(top / (".Trash-" + uid));
         ASSERT_EQ(::chown((top / (".Trash-" + uid)).c_str(), 4242, 4242), 0);
       },
       nullptr},
      {".Trash-UID a file", [&] { make_file(top / (".Trash-" + uid), "not a folder"); }, nullptr},
  };
  for (const auto& c : disk_cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(top / ".Trash");
    fs::remove_all(top / (".Trash-" + uid));
    fs::remove_all(aside);
    fs::create_directory(aside);
    c.prepare();
    const fs::path item = make_file(top / "sub" / "item.txt", c.what);
    if (c.bin != nullptr) {
      std::string bin = c.bin;
      bin.replace(bin.find("UID"), 3, uid);
      ok("delete", {{"path", s(item)}});
      EXPECT_FALSE(fs::exists(item));
      EXPECT_EQ(read_bytes(top / bin / "files" / "item.txt"), c.what);
      expect_info(top / bin / "info" / "item.txt.trashinfo", "sub/item.txt");
      struct stat st {};
      ASSERT_EQ(::lstat((top / bin).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      const std::string failure = fails("delete", {{"path", s(item)}});
      EXPECT_EQ(failure.rfind(TRASH_FAILED, 0), 0u) << failure;
      EXPECT_EQ(read_bytes(item), c.what);
    }
    EXPECT_EQ(entry_names(aside), std::vector<std::string>{}) << "nothing through a link";
  }
}

// Fills a disk up to its last block. Blocks set aside for an open file come back when it is
// closed, so it fills again until nothing more fits.
std::optional<std::string> fill_up(const fs::path& top) {
  const std::string block(4096, 'f');
  for (int round = 0; round < 100; ++round) {
    const int fd = ::open((top / ("filler" + std::to_string(round))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("no filler: ") + std::strerror(errno);
    std::size_t written = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) written += static_cast<std::size_t>(n);
    const int err = errno;
    ::fsync(fd);
    ::close(fd);
    if (err != ENOSPC) return std::string("filling ended with ") + std::strerror(err);
    if (written == 0) return std::nullopt;
  }
  return "the disk never filled up";
}

// An info file that cannot be written or flushed: the item stays where it was, no entry (and
// no empty info file) is left, and the failure says why.
TEST_F(TrashTest, WhenItsInfoCannotBeWrittenTheItemStays) {
  const auto check = [&](const fs::path& top, const std::function<std::optional<std::string>()>& break_disk) {
    grant({hand::Root{s(root), true}, hand::Root{s(top), true}});
    const fs::path bin = top / (".Trash-" + std::to_string(::geteuid()));
    ok("delete", {{"path", s(make_file(top / "first.txt", "1"))}});  // the trash is made
    const fs::path item = make_file(top / "second.txt", "2");
    const auto broken = break_disk();
    ASSERT_FALSE(broken) << *broken;
    const std::string failure = fails("delete", {{"path", s(item)}});
    EXPECT_EQ(failure.rfind(TRASH_FAILED, 0), 0u) << failure;
    EXPECT_TRUE(ends_with(failure, "No space left on device (os error 28)") ||
                ends_with(failure, "Input/output error (os error 5)"))
        << failure;
    EXPECT_EQ(read_bytes(item), "2");
    EXPECT_EQ(entry_names(bin / "info"), std::vector<std::string>{"first.txt.trashinfo"});
    EXPECT_EQ(entry_names(bin / "files"), std::vector<std::string>{"first.txt"});
  };
  {
    SCOPED_TRACE("a full disk");
    const auto disk = ScratchDisk::ext4(8 << 20);
    if (disk->unavailable()) GTEST_SKIP() << "no disk of its own: " << *disk->unavailable();
    check(disk->path(), [&] { return fill_up(disk->path()); });
  }
  {
    SCOPED_TRACE("a disk whose writes land but whose flushes fail");
    FailingFlushDisk disk;
    if (disk.unavailable()) GTEST_SKIP() << "no disk whose flush fails: " << *disk.unavailable();
    check(disk.path(), [&] { return disk.break_flushes(); });
  }
}

}  // namespace

namespace {

// What lies in the trash already is never replaced, and the trash cannot swallow itself.
TEST_F(TrashTest, TheTrashNeverReplacesWhatItHoldsNorTakesItself) {
  // A leftover in files/ without its info file: the item takes the next name beside it.
  make_file(trash() / "files" / "leftover.txt", "old leftover");
  const fs::path item = make_file(root / "leftover.txt", "new");
  ok("delete", {{"path", s(item)}});
  EXPECT_EQ(read_bytes(trash() / "files" / "leftover.txt"), "old leftover");
  EXPECT_EQ(read_bytes(trash() / "files" / "leftover.2.txt"), "new");
  expect_info(trash() / "info" / "leftover.2.txt.trashinfo", item.string());
  EXPECT_FALSE(fs::exists(trash() / "info" / "leftover.txt.trashinfo"));

  // The folder above the trash's own is granted: only the trash rules stand in the way.
  grant({hand::Root{s(root), true}, hand::Root{s(trash_home().parent_path()), true}});
  const auto info_before = entry_names(trash() / "info");
  const std::pair<fs::path, std::string> own_cases[] = {
      {trash(), TRASH_ITSELF},
      {trash() / "info", TRASH_ITSELF},
      {trash() / "files", TRASH_ITSELF},
      {trash_home(), TRASH_FAILED + "废纸篓就在它里面,它不能移进废纸篓"},
  };
  for (const auto& [own, refusal] : own_cases) {
    SCOPED_TRACE(own.string());
    EXPECT_EQ(fails("delete", {{"path", s(own)}}), refusal);
    EXPECT_TRUE(fs::is_directory(own));
    EXPECT_EQ(entry_names(trash() / "info"), info_before);
  }
}

}  // namespace

namespace {

const std::string ALREADY_TRASHED = TRASH_FAILED + "它已经在废纸篓里了,不能再移进废纸篓";

// Every name below `folder`, links as "name -> target", never followed; in order.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string line = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct TrashedCase {
  std::string what;
  fs::path path;
  std::string refusal = ALREADY_TRASHED;
};

// What `trash-list` shows user `uid` of the disks' trashes (no home trash). It may read
// everything, as the disks may lie in folders closed to that user.
std::string trash_list_as(uid_t uid) {
  const std::string id = std::to_string(uid);
  return command_output("XDG_DATA_HOME=/nonexistent setpriv --reuid=" + id + " --regid=" + id +
                        " --clear-groups --inh-caps=+dac_override --ambient-caps=+dac_override /usr/bin/trash-list 2>&1");
}

// The lines of trash-list, ours or user `uid`'s, for items that came from below `from` (other
// tests trash elsewhere, on disks of their own that trash-list reads too).
std::vector<std::string> listed_from(const fs::path& from, std::optional<uid_t> uid = std::nullopt) {
  std::vector<std::string> lines;
  std::istringstream list(uid ? trash_list_as(*uid) : trash_list());
  for (std::string line; std::getline(list, line);) {
    if (line.find(" " + from.string() + "/") != std::string::npos) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Each delete of something that lies in a trash, or is a trash's own folder, is refused, and
// neither the trashes nor what trash-list reads of them change. `trashes` are the folders to
// look at; trash-list shows us the items `shown`, and other users the items `shown_to`, all of
// which came from below `from`.
void expect_refused_in_place(const std::vector<TrashedCase>& cases, const std::vector<fs::path>& trashes,
                             const fs::path& from, const std::vector<fs::path>& shown,
                             const std::function<std::string(const std::string&, const Json&)>& fails,
                             const std::map<uid_t, std::vector<fs::path>>& shown_to = {}) {
  std::map<std::optional<uid_t>, std::vector<fs::path>> readers(shown_to.begin(), shown_to.end());
  readers[std::nullopt] = shown;
  std::map<std::optional<uid_t>, std::vector<std::string>> listed;
  for (const auto& [uid, paths] : readers) {
    const auto& lines = listed[uid] = listed_from(from, uid);
    for (const auto& p : paths) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + p.string()); }), 1)
          << p << " not listed once to " << (uid ? "user " + std::to_string(*uid) : "us");
    }
  }
  std::vector<std::vector<std::string>> before;
  for (const auto& bin : trashes) before.push_back(tree(bin));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.path.string());
    EXPECT_EQ(fails("delete", {{"path", c.path.string()}}), c.refusal);
    for (std::size_t i = 0; i < trashes.size(); ++i) EXPECT_EQ(tree(trashes[i]), before[i]) << trashes[i];
  }
  for (const auto& [uid, lines] : listed) EXPECT_EQ(listed_from(from, uid), lines) << (uid ? "user " + std::to_string(*uid) : "us");
}

// Deleting what the trash holds (an assistant asked to empty it) would restore it into the
// trash and leave its entry without its item: refused, whichever way the path gets there.
TEST_F(TrashTest, WhatLiesInTheHomeTrashIsNotTrashedAgain) {
  grant({hand::Root{s(root), true}, hand::Root{s(trash_home()), true}});
  const fs::path files = trash() / "files";
  ok("delete", {{"path", s(make_file(root / "already-trashed.txt", "first"))}});
  make_file(root / "trashed-folder" / "inner" / "deep.txt", "deep");
  ok("delete", {{"path", s(root / "trashed-folder")}});
  ASSERT_EQ(read_bytes(files / "already-trashed.txt"), "first");
  // A link trashed by the user's own tool: the entry is the link, not the file it points to.
  const fs::path live = make_file(root / "live.txt", "live");
  fs::create_symlink(live, root / "link-out");
  ASSERT_EQ(command_output("XDG_DATA_HOME='" + trash_home().string() + "' /usr/bin/trash-put '" + s(root / "link-out") +
                           "' 2>&1; echo $?"),
            "0\n");
  ASSERT_TRUE(fs::is_symlink(files / "link-out"));
  fs::create_symlink(files / "already-trashed.txt", root / "to-trashed");

  expect_refused_in_place(
                          {
                              {"a trashed file", files / "already-trashed.txt"},
                              {"its info file", trash() / "info" / "already-trashed.txt.trashinfo"},
                              {"a trashed folder", files / "trashed-folder"},
                              {"deep in a trashed folder", files / "trashed-folder" / "inner" / "deep.txt"},
                              {"a trashed link to a live file", files / "link-out"},
                              {"a link to a trashed file", root / "to-trashed"},
                              {"'..' from outside into the trash", root / fs::relative(files / "already-trashed.txt", root)},
                              {"'..' inside the trash", files / "trashed-folder" / "inner" / ".." / ".." / "already-trashed.txt"},
                          },
                          {trash()}, root, {root / "already-trashed.txt", root / "trashed-folder", root / "link-out"}, [this](const std::string& op, const Json& args) { return fails(op, args); });
  EXPECT_EQ(read_bytes(live), "live");
  EXPECT_TRUE(fs::is_symlink(root / "to-trashed"));

  // Names alike outside a trash are deleted as ever.
  for (const fs::path& alike : {trash_home() / "files" / "alike.txt", root / ".Trash-0" / "files" / "alike2.txt",
                                root / "Trash" / "info" / "alike3.txt"}) {
    SCOPED_TRACE(alike.string());
    make_file(alike, "alike");
    EXPECT_EQ(ok("delete", {{"path", s(alike)}}), (Json{{"path", s(alike)}, {"trashed", true}}));
    EXPECT_FALSE(fs::exists(alike));
  }
}

TEST_F(TrashTest, WhatLiesInTheTrashOfAnotherDiskIsNotTrashedAgain) {
  const auto disk = ScratchDisk::ext4(16 << 20);
  if (disk->unavailable()) GTEST_SKIP() << "no disk of its own: " << *disk->unavailable();
  const fs::path top = disk->path();
  grant({hand::Root{s(root), true}, hand::Root{s(top), true}});
  const std::string uid = std::to_string(::geteuid());
  // Without a shared .Trash the items go to .Trash-$uid; with a sticky one, to .Trash/$uid.
  const fs::path own = top / (".Trash-" + uid);
  ok("delete", {{"path", s(make_file(top / "docs" / "a.txt", "a"))}});
  make_file(top / "docs" / "dir" / "sub.txt", "sub");
  ok("delete", {{"path", s(top / "docs" / "dir")}});
  ASSERT_EQ(read_bytes(own / "files" / "a.txt"), "a");
  fs::create_directory(top / ".Trash");
  ::chmod((top / ".Trash").c_str(), 01777);
  const fs::path shared = top / ".Trash" / uid;
  ok("delete", {{"path", s(make_file(top / "docs" / "b.txt", "b"))}});
  make_file(top / "docs" / "deep" / "sub" / "sub.txt", "deep");
  ok("delete", {{"path", s(top / "docs" / "deep")}});
  ASSERT_EQ(read_bytes(shared / "files" / "b.txt"), "b");
  // Other users' trashes on that disk, with an entry each, theirs or not.
  const auto entry = [&](const fs::path& bin, const std::string& name, std::optional<uid_t> owner) {
    make_file(bin / "files" / name, name);
    make_file(bin / "info" / (name + ".trashinfo"), "[Trash Info]\nPath=docs/" + name + "\nDeletionDate=2024-05-06T07:08:09\n");
    if (owner) {
      for (const auto& p : {bin, bin / "files", bin / "files" / name, bin / "info", bin / "info" / (name + ".trashinfo")}) {
        ASSERT_EQ(::chown(p.c_str(), *owner, *owner), 0) << p;
      }
    }
  };
  const fs::path other = top / ".Trash-4242";
  entry(other, "c.txt", std::nullopt);
  const fs::path others_own = top / ".Trash-1234", others_shared = top / ".Trash" / "1234";
  entry(others_own, "o1.txt", 1234);
  entry(others_shared, "o2.txt", 1234);
  fs::create_symlink(shared / "files" / "b.txt", root / "to-disk-trashed");
  fs::create_symlink(others_own, root / "to-others-trash");

  expect_refused_in_place(
                          {
                              {".Trash-$uid: a file", own / "files" / "a.txt"},
                              {".Trash-$uid: its info file", own / "info" / "a.txt.trashinfo"},
                              {".Trash-$uid: in a folder", own / "files" / "dir" / "sub.txt"},
                              {".Trash/$uid: a file", shared / "files" / "b.txt"},
                              {".Trash/$uid: its info file", shared / "info" / "b.txt.trashinfo"},
                              {".Trash/$uid: deep in a folder", shared / "files" / "deep" / "sub" / "sub.txt"},
                              {"another user's trash", other / "files" / "c.txt"},
                              {"a link to a trashed file", root / "to-disk-trashed"},
                              {"the shared .Trash", top / ".Trash", TRASH_ITSELF},
                              {".Trash/$uid, the trash in use", shared, TRASH_ITSELF},
                              {"another user's .Trash/$uid", others_shared, TRASH_ITSELF},
                              {"another user's .Trash-$uid", others_own, TRASH_ITSELF},
                              {"its files", others_own / "files", TRASH_ITSELF},
                              {"its info", others_own / "info", TRASH_ITSELF},
                              {"our older .Trash-$uid's files", own / "files", TRASH_ITSELF},
                              {"a link to a trash", root / "to-others-trash", TRASH_ITSELF},
                              {"'..' up to a trash's info", top / "docs" / ".." / ".Trash" / "1234" / "info", TRASH_ITSELF},
                          },
                          {top, root}, top, {top / "docs" / "a.txt", top / "docs" / "b.txt"}, [this](const std::string& op, const Json& args) { return fails(op, args); },
                          {{1234, {top / "docs" / "o1.txt", top / "docs" / "o2.txt"}}});

  // The same names below the top folder are no trash.
  const fs::path alike = make_file(top / "docs" / (".Trash-" + uid) / "files" / "alike.txt", "alike");
  EXPECT_EQ(ok("delete", {{"path", s(alike)}}), (Json{{"path", s(alike)}, {"trashed", true}}));
  EXPECT_EQ(read_bytes(shared / "files" / "alike.txt"), "alike");
  // Nor are these: a trash's name below the top or without a user's number, a file of a
  // trash's name, a hard link to a trashed file.
  fs::create_hard_link(own / "files" / "a.txt", top / "docs" / "hard-link.txt");
  for (const fs::path& look_alike : {mkdirs(top / "docs" / ".Trash-1234" / "files"), mkdirs(top / "docs" / ".Trash-1234"),
                                     mkdirs(top / ".Trash-abc"), make_file(top / ".Trash-1235", "a file"),
                                     top / "docs" / "hard-link.txt"}) {
    SCOPED_TRACE(look_alike.string());
    EXPECT_EQ(ok("delete", {{"path", s(look_alike)}}), (Json{{"path", s(look_alike)}, {"trashed", true}}));
    EXPECT_FALSE(fs::exists(look_alike));
  }
}

}  // namespace
