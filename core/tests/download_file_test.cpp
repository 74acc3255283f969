// Where a download of an assistant window lands: a free name of its own, reserved by creating
// it, never over a file that is there, and only its own empty file removed after a failure.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>

#include "page/download_file.h"
#include "support/temp_folder.h"
#include "util/utf8.h"

namespace hand {
namespace {

using test::entry_names;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

constexpr std::string_view PARTIAL = ".wkdownload";

TEST(DownloadFile, SuggestedNamesBecomeOneEntryOfTheFolder) {
  struct Case {
    std::string suggested;
    std::string name;
  };
  const Case cases[] = {
      {"keep.txt", "keep.txt"},
      // No hidden file, nor a start-up file of the home folder.
      {".bashrc", "bashrc"},
      {"../../.bashrc", "bashrc"},
      {"../../.xsessionrc", "xsessionrc"},
      {"...", "未命名"},
      {". x", "x"},
      {" . .. .profile", "profile"},
      {"a/.", "未命名"},
      {"keep.", "keep."},
      {"/etc/passwd", "passwd"},
      {"dir/", "未命名"},
      {"", "未命名"},
      {".", "未命名"},
      {"..", "未命名"},
      {"  报告 2024.pdf \n", "报告 2024.pdf"},
      {"a\tb\x01" "c\x7f.txt", "a_b_c_.txt"},
      {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(download_file_name(c.suggested, PARTIAL), c.name) << c.suggested;

  // Too long for one entry with a number and the partial suffix: cut before the extension,
  // never inside a character.
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "中";
  const std::string cut = download_file_name(long_name + ".tar.gz", PARTIAL);
  EXPECT_TRUE(cut.ends_with(".tar.gz")) << cut;
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_LE(numbered_file_name(cut, 9999).size() + PARTIAL.size(), 255u);
  EXPECT_GT(cut.size(), 200u);
}

// Whatever a page names its download: one valid entry of the folder, with room for any number
// and the partial suffix.
TEST(DownloadFile, AnySuggestedNameGivesOneEntryThatFits) {
  std::mt19937 rng(4711);
  const std::string pieces[] = {"/", ".", "..", " ", "\n", "\x7f", "\xff", "\xe4\xb8", "中", ".tar", ".gz", "a", "\t"};
  std::uniform_int_distribution<int> count(0, 120), piece(0, std::size(pieces) - 1), byte(0, 255), coin(0, 3);
  for (int i = 0; i < 5000; ++i) {
    std::string suggested;
    for (int n = count(rng); n > 0; --n) {
      suggested += coin(rng) ? pieces[piece(rng)] : std::string(1, static_cast<char>(byte(rng)));
    }
    const std::string name = download_file_name(suggested, PARTIAL);
    for (const unsigned n : {0u, 1u, 9999u}) {
      const std::string numbered = numbered_file_name(name, n);
      ASSERT_TRUE(is_valid_utf8(numbered)) << suggested;
      ASSERT_LE(numbered.size() + PARTIAL.size(), 255u) << suggested;
      ASSERT_FALSE(numbered.empty() || numbered.starts_with('.')) << suggested;
      for (const char c : numbered) ASSERT_TRUE(c != '/' && (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << suggested;
    }
  }
}

TEST(DownloadFile, NumbersGoBeforeTheExtension) {
  struct Case {
    std::string name;
    unsigned n;
    std::string numbered;
  };
  const Case cases[] = {
      {"keep.txt", 0, "keep.txt"},
      {"keep.txt", 1, "keep (1).txt"},
      {"archive.tar.gz", 2, "archive (2).tar.gz"},
      {"ARCHIVE.TAR.XZ", 3, "ARCHIVE (3).TAR.XZ"},
      {"v1.2.3.tar", 1, "v1.2.3 (1).tar"},
      {".profile", 1, ".profile (1)"},
      {"README", 12, "README (12)"},
      {"a.this-is-no-extension", 1, "a.this-is-no-extension (1)"},
      {"报告.pdf", 1, "报告 (1).pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_file_name(c.name, c.n), c.numbered) << c.name << " " << c.n;
}

TEST(DownloadFile, TheFirstFreeNameIsReservedAndNothingThereIsTouched) {
  TempFolder dir;
  write_bytes(dir / "keep.txt", "mine");
  // The web view's partial file of a name counts as taken, and so does a dangling link.
  write_bytes(dir / "keep (2).txt.wkdownload", "also mine");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "keep (3).txt").c_str()), 0);

  const auto first = reserve_download_file(dir.path(), "keep.txt", PARTIAL);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, dir / "keep (1).txt");
  const auto second = reserve_download_file(dir.path(), "../keep.txt", PARTIAL);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, dir / "keep (4).txt");
  EXPECT_EQ(read_bytes(dir / "keep.txt"), "mine");
  EXPECT_EQ(read_bytes(dir / "keep (2).txt.wkdownload"), "also mine");
  EXPECT_EQ(read_bytes(dir / "keep (1).txt"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(entry_names(dir.path()), (std::vector<std::string>{"keep (1).txt", "keep (2).txt.wkdownload",
                                                               "keep (3).txt", "keep (4).txt", "keep.txt"}));
  // No folder, or every number taken: no name.
  EXPECT_FALSE(reserve_download_file(dir / "missing", "keep.txt", PARTIAL));
  TempFolder full;
  for (unsigned n = 0; n <= 9999; ++n) write_bytes(full / numbered_file_name("x", n), "");
  EXPECT_FALSE(reserve_download_file(full.path(), "x", PARTIAL));
}

TEST(DownloadFile, AFailedDownloadRemovesOnlyItsOwnEmptyFile) {
  TempFolder dir;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> then;  // what happened to the reserved name
    std::optional<std::string> left;                          // what is there afterwards
  };
  const Case cases[] = {
      {"nothing was written", [](const auto&) {}, std::nullopt},
      {"written in place", [](const auto& p) { write_bytes(p, "data"); }, "data"},
      {"replaced by another file",
       [](const auto& p) {
         write_bytes(p.string() + ".other", "");
         std::filesystem::rename(p.string() + ".other", p);
       },
       ""},
      {"already gone", [](const auto& p) { std::filesystem::remove(p); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reserved = reserve_download_file(dir.path(), "f.bin", PARTIAL);
    ASSERT_TRUE(reserved);
    c.then(reserved->path);
    drop_reserved_download(*reserved);
    EXPECT_EQ(read_bytes(reserved->path), c.left);
    std::error_code ec;
    std::filesystem::remove(reserved->path, ec);
  }
}

}  // namespace
}  // namespace hand
