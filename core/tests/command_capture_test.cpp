// What is kept of a command's output: bounded captures, the texts made of them, the plain and
// screen forms of a chunk, the unread output's limit, and the end line's texts.
#include <gtest/gtest.h>

#include "jobs/capture.h"
#include "jobs/result.h"
#include "vt/escape_remover.h"

namespace {

using namespace hand;

StreamCapture captured(const std::string& data, std::size_t chunk = OUTPUT_READ_BYTES) {
  StreamCapture c;
  for (std::size_t i = 0; i < data.size(); i += chunk) capture_append(c, std::string_view(data).substr(i, chunk));
  return c;
}

TEST(CommandCapture, HeadAndTailKeepTheEndsOfTheStream) {
  const StreamCapture small = captured(std::string(70000, 'a'));
  EXPECT_EQ(small.head.size(), 65536u);
  EXPECT_EQ(small.tail.size(), 4464u);
  EXPECT_EQ(small.total, 70000u);
  EXPECT_EQ(stream_full_text(small), std::make_pair(std::string(70000, 'a'), false));

  std::string big(65536, 'h');
  for (int i = 0; big.size() < 500000; ++i) big += static_cast<char>('0' + i % 10);
  const StreamCapture c = captured(big);
  EXPECT_LE(c.tail.size(), CAPTURE_TAIL_LIMIT_BYTES);
  const auto [text, truncated] = stream_full_text(c);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(text, std::string(65536, 'h') + "\n…(中间省略 237856 字节)…\n" + big.substr(500000 - 196608));

  EXPECT_EQ(stream_tail_text(small, 4000), std::string(4000, 'a'));
  EXPECT_EQ(stream_tail_text(captured("xyz"), 4000), "xyz");
  // A tail that begins inside a character loses only that character's rest.
  EXPECT_EQ(stream_tail_text(captured("a你好"), 5), "好");
}

TEST(CommandCapture, ChunksAreDecodedWholeAcrossReads) {
  std::string carry;
  EXPECT_EQ(decode_chunk(carry, "a\xe4\xb8"), "a");
  EXPECT_EQ(carry, "\xe4\xb8");
  EXPECT_EQ(decode_chunk(carry, "\xad\n"), "中\n");
  EXPECT_TRUE(carry.empty());
  // GB18030 output ("你好").
  EXPECT_EQ(decode_chunk(carry, "\xc4\xe3\xba\xc3\n"), "你好\n");
}

TEST(CommandCapture, PlainAndScreenTexts) {
  struct Case {
    std::string in;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"a\x1b]0;title\x07" "b", "ab"},
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "alink"},
      {"\x1b[?25l\x1b[2J\x1b[Hhome", "home"},
      {"\x1b(Bx\x1b=y", "xy"},
      {"cut\x1b[12", "cut"},
      {"你\x1b[K好", "你好"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::remove_escapes(c.in), c.plain) << c.in;

  EXPECT_EQ(screen_text("a\nb\r\nc", false), "a\r\nb\r\nc");
  EXPECT_EQ(screen_text("\nx", false), "\r\nx");
  EXPECT_EQ(screen_text("oops\n", true), "\x1b[31moops\r\n\x1b[0m");
}

TEST(CommandCapture, UnreadOutputKeepsItsLastBytesFromACharacterBoundary) {
  Job job;
  append_new_output(job, std::string(49000, 'a'));
  EXPECT_FALSE(job.new_output_truncated.load());
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "中";
  append_new_output(job, wide);
  EXPECT_TRUE(job.new_output_truncated.load());
  const Json r = job_result(job, false);
  const std::string text = r["new_output"];
  EXPECT_LE(text.size(), NEW_OUTPUT_MAX_BYTES);
  EXPECT_GE(text.size(), NEW_OUTPUT_MAX_BYTES - 2);
  EXPECT_TRUE(r["new_output_truncated"].get<bool>());
  const Json again = job_result(job, false);
  EXPECT_EQ(again["new_output"], "");
  EXPECT_EQ(again["new_output_truncated"], false);

  for (int i = 0; i < 20; ++i) append_screen(job, std::string(100000, static_cast<char>('a' + i)));
  std::lock_guard lock(job.screen_mu);
  EXPECT_EQ(job.screen.size(), JOB_SCREEN_MAX_BYTES);
  EXPECT_EQ(job.screen.view().back(), 't');
}

TEST(CommandCapture, EndLineTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> durations = {
      {1234, "1.2 秒"},          {59999, "59.9 秒"},         {60000, "1 分 0 秒"},      {3599999, "59 分 59 秒"},
      {3600000, "1 小时 0 分"}, {90061000, "1 天 1 小时"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(duration_text(ms), text) << ms;
  JobOutcome o;
  o.state = JobOutcome::State::done;
  o.duration_ms = 1234;
  EXPECT_EQ(job_footer(o), "\r\n\x1b[90m[命令已结束,退出码 ? · 用时 1.2 秒]\x1b[0m\r\n");
  o.exit_code = -1;
  EXPECT_EQ(end_status_text(o), "已结束,退出码 -1");
  o.timed_out = true;
  EXPECT_EQ(end_status_text(o), "超时,已被结束");
  o.stopped = true;
  EXPECT_EQ(end_status_text(o), "已被停止");
}

}  // namespace
