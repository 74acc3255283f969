#include "jobs/capture.h"

#include <algorithm>

#include "util/text_decode.h"
#include "util/utf8.h"

namespace hand {

namespace {

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

// --- capture ---------------------------------------------------------------------------------

void capture_append(StreamCapture& c, std::string_view chunk) {
  c.total += chunk.size();
  const std::size_t to_head = std::min(chunk.size(), CAPTURE_HEAD_BYTES - c.head.size());
  c.head.append(chunk.substr(0, to_head));
  c.tail.append(chunk.substr(to_head));
  if (c.tail.size() > CAPTURE_TAIL_LIMIT_BYTES) c.tail.erase(0, c.tail.size() - CAPTURE_TAIL_KEEP_BYTES);
}

std::string stream_concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

std::pair<std::string, bool> stream_full_text(const StreamCapture& c) {
  if (c.total <= FULL_TEXT_MAX_BYTES) return {decode_text(stream_concat(c.head, c.tail)).text, false};
  const std::string_view tail = std::string_view(c.tail).substr(c.tail.size() - std::min(c.tail.size(), CAPTURE_TAIL_KEEP_BYTES));
  std::string text = decode_text(c.head).text;
  text += "\n…(中间省略 " + std::to_string(c.total - FULL_TEXT_MAX_BYTES) + " 字节)…\n";
  text += decode_output_tail(tail);
  return {std::move(text), true};
}

std::string stream_tail_text(const StreamCapture& c, std::size_t n) {
  if (c.tail.size() >= n) return decode_output_tail(std::string_view(c.tail).substr(c.tail.size() - n));
  const std::size_t from_head = std::min(c.head.size(), n - c.tail.size());
  return decode_output_tail(stream_concat(std::string_view(c.head).substr(c.head.size() - from_head), c.tail));
}

// --- chunk texts ------------------------------------------------------------------------------

std::string screen_text(std::string_view t, bool is_stderr) {
  std::string out;
  out.reserve(t.size() + t.size() / 16 + (is_stderr ? 9 : 0));
  if (is_stderr) out += "\x1b[31m";
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t nl = t.find('\n', i);
    if (nl == std::string_view::npos) {
      out.append(t.substr(i));
      break;
    }
    out.append(t.substr(i, nl - i));
    if (nl == 0 || t[nl - 1] != '\r') out += '\r';
    out += '\n';
    i = nl + 1;
  }
  if (is_stderr) out += "\x1b[0m";
  return out;
}

std::string decode_chunk(std::string& carry, std::string_view chunk) {
  DecodedText d;
  if (carry.empty()) {
    d = decode_text(chunk);
    carry.assign(chunk.substr(d.used));
  } else {
    carry.append(chunk);
    d = decode_text(carry);
    carry.erase(0, d.used);
  }
  return std::move(d.text);
}

void append_new_output(Job& job, std::string_view plain) {
  std::lock_guard lock(job.new_output_mu);
  job.new_output.append(plain);
  const std::size_t size = job.new_output.size();
  if (size <= NEW_OUTPUT_MAX_BYTES) return;
  // Start at the first character boundary at or after size - limit.
  const std::string_view v = job.new_output.view();
  std::size_t cut = size - NEW_OUTPUT_MAX_BYTES;
  while (cut < v.size() && is_cont(static_cast<unsigned char>(v[cut]))) ++cut;
  job.new_output.drop_front(cut);
  job.new_output_truncated.store(true);
}

void append_screen(Job& job, std::string_view text) {
  std::lock_guard lock(job.screen_mu);
  job.screen.append(text);
  if (job.screen.size() > JOB_SCREEN_MAX_BYTES) job.screen.drop_front(job.screen.size() - JOB_SCREEN_MAX_BYTES);
}

}  // namespace hand
