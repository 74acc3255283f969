// State carried across chunks: a stream cut anywhere gives the same screen as the whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "vt/emulator.h"
#include "vt/escape_remover.h"

namespace hand::vt {
namespace {

struct Snapshot {
  std::string text, formatted, line;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Emulator& e) { return {e.screen_text(), e.formatted(), e.cursor_line_text()}; }

const std::string kMixed =
    "plain \x1b[1;38;5;208mbold\x1b[38:2::1:2:3m rgb\x1b[0m 中文 e\xcc\x81 \xf0\x9f\x98\x80\r\n"
    "\x1b]0;a title\x07\x1b[2;5r\x1b[3;1H\x1b[2L\x1b[M\x1bM\x1b[?1049h\x1b[Halt\x1b[?1049l"
    "\x1bP1$r\x1b\\\x1b[?25l\x1b[4h\x1b[10Gins\x1b[4l\x1b(0lqk\x1b(B\ttab\x1b[3;2H\x1b[K\xff end";

TEST(VtSplit, EveryCutOfASequenceGivesTheSameScreen) {
  Emulator whole(6, 20);
  whole.feed(kMixed);
  const Snapshot expected = snapshot(whole);
  for (std::size_t cut = 0; cut <= kMixed.size(); ++cut) {
    Emulator split(6, 20);
    split.feed(std::string_view(kMixed).substr(0, cut));
    split.feed(std::string_view(kMixed).substr(cut));
    ASSERT_EQ(snapshot(split), expected) << "cut at " << cut;
  }
}

TEST(VtSplit, RecordedSessionsFedByteByByte) {
  // One byte per call cuts every sequence and character at every position at once.
  const char* dir = std::getenv("HAND_TEST_DATA");
  ASSERT_NE(dir, nullptr);
  for (const char* name : {"ls_color.bin", "top_batch.bin", "less.bin", "vim.bin"}) {
    const auto bytes = test::read_bytes(std::filesystem::path(dir) / "vt" / name);
    ASSERT_TRUE(bytes.has_value()) << name;
    Emulator whole(24, 80), bytewise(24, 80);
    whole.feed(*bytes);
    for (char c : *bytes) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(snapshot(bytewise), snapshot(whole)) << name;
  }
}

TEST(VtSplit, EscapeRemoverKeepsTextAcrossCuts) {
  const std::string input = "a\x1b[31mred\x1b[0m\tb\r\n\x1b]2;title\x07中\x1b[?25lz\x07\x08";
  EXPECT_EQ(remove_escapes(input), "ared\tb\r\n中z");
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    EscapeRemover r;
    std::string out = r.feed(input.substr(0, cut));
    out += r.feed(input.substr(cut));
    out += r.finish();
    ASSERT_EQ(out, "ared\tb\r\n中z") << "cut at " << cut;
  }
  // Invalid bytes and a character cut off at the end become U+FFFD.
  EXPECT_EQ(remove_escapes("x\xff" "y\xe4\xb8"), "x\xef\xbf\xbdy\xef\xbf\xbd");
}

}  // namespace
}  // namespace hand::vt
