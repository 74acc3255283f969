// What is kept of a command's output: bounded captures, the texts made of them, the plain and
// screen forms of a chunk, the unread output's limit, and the end line's texts.
#include <gtest/gtest.h>

#include "jobs/capture.h"
#include "jobs/result.h"
#include "util/text_decode.h"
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
  EXPECT_EQ(job.screen.str().back(), 't');
}

// A stream of `size` bytes whose every position differs from its neighbours, with multi-byte
// characters so that cuts can land inside one.
std::string capture_test_stream(std::size_t size) {
  std::string out;
  out.reserve(size + 8);
  for (std::size_t i = 0; out.size() < size; ++i) out += i % 7 == 0 ? std::string("中") : std::string(1, static_cast<char>('a' + i % 26));
  out.resize(size);
  return out;
}

TEST(CommandCapture, CapacityStaysWithinTheBoundsAndAnEndedStreamKeepsOnlyWhatReadsReturn) {
  // Odd chunk sizes too: a plain append would double the capacity past the bound.
  for (const std::size_t chunk : {std::size_t{32768}, std::size_t{1000}, std::size_t{50001}, std::size_t{400000}}) {
    const std::string data = capture_test_stream(3000000);
    StreamCapture c;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      capture_append(c, std::string_view(data).substr(i, chunk));
      ASSERT_LE(c.head.capacity(), CAPTURE_HEAD_BYTES) << chunk;
      ASSERT_LE(c.tail.capacity(), CAPTURE_TAIL_LIMIT_BYTES) << chunk;
      ASSERT_LE(c.tail.size(), CAPTURE_TAIL_LIMIT_BYTES) << chunk;
    }
    const auto full = stream_full_text(c);
    const std::string tail = stream_tail_text(c, DONE_STDOUT_TAIL_BYTES);
    capture_settle(c);
    EXPECT_EQ(c.head, data.substr(0, CAPTURE_HEAD_BYTES)) << chunk;
    EXPECT_EQ(c.tail.capacity(), CAPTURE_TAIL_KEEP_BYTES) << chunk;
    EXPECT_EQ(stream_full_text(c), full) << chunk;
    EXPECT_EQ(stream_tail_text(c, DONE_STDOUT_TAIL_BYTES), tail) << chunk;
    EXPECT_EQ(tail, decode_output_tail(std::string_view(data).substr(data.size() - DONE_STDOUT_TAIL_BYTES))) << chunk;
  }
}

TEST(CommandCapture, ScreenAndUnreadOutputRingsMatchAPlainCut) {
  // The rings against the plain rule: append, then keep the last bytes (the unread output
  // from a character boundary), with reads of the unread output in between.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{32768}, std::size_t{300000}}) {
    Job job;
    std::string screen, unread, returned, expected_returned;
    const std::string data = capture_test_stream(chunk == 1 ? 100000 : 1500000);
    // Pieces end at character boundaries, as decoded text does.
    for (std::size_t i = 0, n = 0, end = 0; i < data.size(); i = end, ++n) {
      end = std::min(data.size(), i + chunk);
      while (end < data.size() && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
      const std::string_view piece = std::string_view(data).substr(i, end - i);
      append_screen(job, piece);
      screen.append(piece);
      if (screen.size() > JOB_SCREEN_MAX_BYTES) screen.erase(0, screen.size() - JOB_SCREEN_MAX_BYTES);
      append_new_output(job, piece);
      unread.append(piece);
      if (unread.size() > NEW_OUTPUT_MAX_BYTES) {
        std::size_t cut = unread.size() - NEW_OUTPUT_MAX_BYTES;
        while (cut < unread.size() && (static_cast<unsigned char>(unread[cut]) & 0xC0) == 0x80) ++cut;
        unread.erase(0, cut);
      }
      ASSERT_LE(job.screen.capacity(), JOB_SCREEN_MAX_BYTES);
      ASSERT_LE(job.new_output.capacity(), NEW_OUTPUT_MAX_BYTES);
      if (n % 5 == 4) {
        returned += job_result(job, false)["new_output"].get<std::string>();
        expected_returned += unread;
        unread.clear();
      }
    }
    EXPECT_EQ(job.screen.str(), screen) << chunk;
    EXPECT_EQ(returned, expected_returned) << chunk;
    job.screen.append("\r\nend");
    settle_job_output(job);
    EXPECT_EQ(job.screen.str(), screen + "\r\nend") << chunk;
    EXPECT_EQ(job.screen.capacity(), job.screen.size()) << chunk;
    EXPECT_EQ(job.new_output.capacity(), job.new_output.size()) << chunk;
    EXPECT_EQ(job.new_output.str(), unread) << chunk;
  }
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
