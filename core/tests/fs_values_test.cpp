// The one mapping of file-system errors and the readers of call arguments.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "access/perms.h"
#include "state/fs_values.h"

namespace {

using hand::Json;
using hand::OpError;

const std::string DENIED_PREFIX =
    "系统拒绝访问(权限不够;macOS 上可能要在「系统设置 → 隐私与安全性」里给「Tembrel助手」授权):";

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

TEST(MapIoError, MapsByKind) {
  struct Case {
    std::error_code error;
    OpError expected;
    hand::FsStep step = hand::FsStep::look_up;
  };
  const Case cases[] = {
      {std::error_code(ENOENT, std::system_category()), {"文件或文件夹不存在", "not_found"}},
      {std::error_code(ENOTDIR, std::system_category()), {"文件或文件夹不存在", "not_found"}},
      {std::make_error_code(std::errc::no_such_file_or_directory), {"文件或文件夹不存在", "not_found"}},
      {std::error_code(EACCES, std::system_category()), {DENIED_PREFIX + os_text(EACCES), "os_denied"}},
      {std::error_code(EPERM, std::system_category()), {DENIED_PREFIX + os_text(EPERM), "os_denied"}},
      {std::error_code(EEXIST, std::system_category()), {"目标已经存在", "exists"}},
      {std::error_code(EBUSY, std::system_category()), {os_text(EBUSY), "io"}},
      {std::error_code(ELOOP, std::system_category()), {os_text(ELOOP), "io"}},
      // An error the program made itself: none of the three kinds, its own text whole.
      {hand::too_many_links_error(), {hand::too_many_links_error().message(), "io"}},
      // A file where a folder is needed: what failed decides.
      {std::error_code(ENOTDIR, std::system_category()), {"目标已经存在", "exists"}, hand::FsStep::make_folders},
      {std::make_error_code(std::errc::not_a_directory), {"目标已经存在", "exists"}, hand::FsStep::make_folders},
      {std::error_code(ENOTDIR, std::system_category()), {os_text(ENOTDIR), "io"}, hand::FsStep::replace},
      {std::error_code(ENOENT, std::system_category()), {"文件或文件夹不存在", "not_found"}, hand::FsStep::make_folders},
      {std::error_code(ENOENT, std::system_category()), {"文件或文件夹不存在", "not_found"}, hand::FsStep::replace},
      {std::error_code(EACCES, std::system_category()), {DENIED_PREFIX + os_text(EACCES), "os_denied"}, hand::FsStep::replace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hand::map_io_error(c.error, c.step), c.expected) << c.error.message() << " " << static_cast<int>(c.step);
  }
  EXPECT_EQ(hand::map_errno(EACCES).message, DENIED_PREFIX + "Permission denied (os error 13)");
}

TEST(ArgReaders, MissingOrOtherTypesCountAsAbsent) {
  const Json args = Json::parse(R"({"s":"x","n":5,"neg":-1,"f":5.0,"big":4294967301,"t":true,"one":1,
                                    "str":"7","l":[1],"w":2.5,"nan_like":null})");
  EXPECT_EQ(hand::arg_string(args, "s"), "x");
  EXPECT_EQ(hand::arg_string(args, "n"), std::nullopt);
  EXPECT_EQ(hand::arg_text(args, "missing"), "");
  EXPECT_TRUE(hand::arg_flag(args, "t"));
  EXPECT_FALSE(hand::arg_flag(args, "one"));
  EXPECT_FALSE(hand::arg_flag(args, "s"));
  EXPECT_EQ(hand::arg_uint(args, "n"), 5u);
  EXPECT_EQ(hand::arg_uint(args, "neg"), std::nullopt);
  EXPECT_EQ(hand::arg_uint(args, "f"), std::nullopt);
  EXPECT_EQ(hand::arg_uint(args, "str"), std::nullopt);
  EXPECT_EQ(hand::arg_sid(args, "big"), 5u);
  EXPECT_EQ(hand::arg_sid(args, "neg"), 0u);
  EXPECT_EQ(hand::arg_sid(args, "f"), 0u);
  EXPECT_DOUBLE_EQ(hand::arg_wait_seconds(args, "w", 3, 0.2, 120), 2.5);
  EXPECT_DOUBLE_EQ(hand::arg_wait_seconds(args, "s", 3, 0.2, 120), 3);
  EXPECT_DOUBLE_EQ(hand::arg_wait_seconds(args, "neg", 3, 0.2, 120), 0.2);
  EXPECT_DOUBLE_EQ(hand::arg_wait_seconds(args, "big", 3, 0.2, 120), 120);
  EXPECT_NE(hand::arg_list(args, "l"), nullptr);
  EXPECT_EQ(hand::arg_list(args, "s"), nullptr);
  // Arguments that are not an object: every argument is absent.
  const Json number = 5;
  EXPECT_EQ(hand::arg_string(number, "s"), std::nullopt);
  EXPECT_FALSE(hand::arg_flag(Json::array({true}), "0"));
}

TEST(ValueHelpers, PathsAndBuffers) {
  EXPECT_EQ(hand::path_to_string(std::filesystem::path("/a/\xff" "b")), "/a/\xEF\xBF\xBD" "b");
  EXPECT_EQ(hand::sibling_path("/a/b.txt", ".b.txt.tmp"), std::filesystem::path("/a/.b.txt.tmp"));
  EXPECT_EQ(hand::optional_string_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(hand::string_value("x"), Json("x"));
  EXPECT_TRUE(hand::zeroed_buffer(0).empty());
  const auto buf = hand::zeroed_buffer(3);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(3, '\0'));
}

// The hidden name of a temporary or part file beside a target: every target name Linux takes
// gets one of at most 255 bytes, cut only between two characters. Here the tail takes 30 bytes
// and the leading dot 1, which leaves 224 for the target's name.
TEST(HiddenNameBeside, FitsInOneNameAndNeverCutsACharacter) {
  const std::string tail = ".tembrel-1234567-1700000000000";
  ASSERT_EQ(tail.size(), 30u);
  const auto times = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    const char* what;
    std::string name;
    std::string kept;
  } cases[] = {
      {"short", "notes.txt", "notes.txt"},
      {"exactly the room", times("a", 224), times("a", 224)},
      {"one byte over", times("a", 225), times("a", 224)},
      {"85 Chinese characters, 255 bytes", times("文", 85), times("文", 74)},
      {"the room ends inside the last character", times("a", 223) + "文", times("a", 223)},
      {"four-byte characters", "a" + times("😀", 56), "a" + times("😀", 55)},
      {"four-byte characters that fill the room", times("😀", 57), times("😀", 56)},
      // Bytes of no character (a name that only a link can lead to) count one by one.
      {"no UTF-8 at all", times("\xff", 255), times("\xff", 224)},
      {"a cut sequence before a character", times("a", 222) + "\xe6\x96" + "文", times("a", 222) + "\xe6\x96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = hand::hidden_name_beside(c.name, tail);
    EXPECT_EQ(name, "." + c.kept + tail);
    EXPECT_LE(name.size(), 255u);
  }
}

}  // namespace
