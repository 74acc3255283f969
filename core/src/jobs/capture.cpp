#include "jobs/capture.h"

#include <algorithm>

#include "util/text_decode.h"
#include "util/utf8.h"

namespace hand {

namespace {

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Room for `need` bytes, growing geometrically but never past `bound` (a plain append may
// double the capacity beyond it).
void capture_reserve_within(std::string& s, std::size_t need, std::size_t bound) {
  if (need <= s.capacity()) return;
  std::string grown;
  grown.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, bound)));
  grown.append(s);
  s.swap(grown);
}

void capture_shrink_exact(std::string& s) {
  if (s.capacity() > s.size()) std::string(s).swap(s);
}

}  // namespace

// --- capture ---------------------------------------------------------------------------------

void capture_append(StreamCapture& c, std::string_view chunk) {
  c.total += chunk.size();
  const std::size_t to_head = std::min(chunk.size(), CAPTURE_HEAD_BYTES - c.head.size());
  if (to_head > 0) {
    capture_reserve_within(c.head, c.head.size() + to_head, CAPTURE_HEAD_BYTES);
    c.head.append(chunk.substr(0, to_head));
  }
  const std::string_view rest = chunk.substr(to_head);
  if (rest.empty()) return;
  if (c.tail.size() + rest.size() <= CAPTURE_TAIL_LIMIT_BYTES) {
    capture_reserve_within(c.tail, c.tail.size() + rest.size(), CAPTURE_TAIL_LIMIT_BYTES);
    c.tail.append(rest);
    return;
  }
  // The cut comes before the append, so the tail never needs room past its limit.
  if (rest.size() >= CAPTURE_TAIL_KEEP_BYTES) {
    capture_reserve_within(c.tail, CAPTURE_TAIL_KEEP_BYTES, CAPTURE_TAIL_LIMIT_BYTES);
    c.tail.assign(rest.substr(rest.size() - CAPTURE_TAIL_KEEP_BYTES));
  } else {
    c.tail.erase(0, c.tail.size() - (CAPTURE_TAIL_KEEP_BYTES - rest.size()));
    c.tail.append(rest);
  }
}

void capture_settle(StreamCapture& c) {
  // No later read looks further back into the tail than its last CAPTURE_TAIL_KEEP_BYTES.
  if (c.tail.size() > CAPTURE_TAIL_KEEP_BYTES) c.tail.erase(0, c.tail.size() - CAPTURE_TAIL_KEEP_BYTES);
  capture_shrink_exact(c.head);
  capture_shrink_exact(c.tail);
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
  if (!job.new_output.append(plain, NEW_OUTPUT_MAX_BYTES)) return;
  // Start at the first character boundary at or after size - limit.
  while (job.new_output.size() > 0 && is_cont(static_cast<unsigned char>(job.new_output.front()))) job.new_output.drop_front(1);
  job.new_output_truncated.store(true);
}

std::uint64_t append_screen(Job& job, std::string_view text, std::size_t keep) {
  std::lock_guard lock(job.screen_mu);
  job.screen.append(text, keep);
  return ++job.screen_chunks;
}

void settle_job_output(Job& job) {
  {
    std::lock_guard lock(job.stdout_mu);
    capture_settle(job.stdout_capture);
  }
  {
    std::lock_guard lock(job.stderr_mu);
    capture_settle(job.stderr_capture);
  }
  {
    std::lock_guard lock(job.new_output_mu);
    job.new_output.shrink();
  }
  std::lock_guard lock(job.screen_mu);
  job.screen.shrink();
}

}  // namespace hand
