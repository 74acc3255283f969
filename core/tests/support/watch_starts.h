#pragma once
// Watches that start and stop again and again while a session's output flows, as the page does
// when its user switches between sessions, and what each watcher got.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sessions/terminal.h"
#include "support/fake_tunnel_server.h"

namespace hand::test {

// The payloads of the kind 2 frames of `sid` among `messages`, in order.
inline std::vector<std::string> screen_frames(const std::vector<ReceivedMessage>& messages, std::uint32_t sid) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.screen_sid() == sid) out.push_back(m.data.substr(5));
  }
  return out;
}

// Waits until nothing has arrived for a while: what a watch that ended had queued is through.
inline void wait_until_quiet(const FakeConnection& conn) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t n = conn.message_count(); std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = conn.message_count();
    if (now == n) return;
    n = now;
  }
}

// Starts and stops watching `sid` `times` times, each watch lasting a few to some tens of
// milliseconds. For each watch: the frames that came from its start until the tunnel was
// quiet after its end, so that no frame of one watch is taken for the next one's.
inline std::vector<std::vector<std::string>> watch_again_and_again(FakeConnection& conn, std::uint32_t sid, int times) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> length_ms(2, 60);
  std::vector<std::vector<std::string>> watches;
  for (int i = 0; i < times; ++i) {
    wait_until_quiet(conn);
    const std::size_t from = conn.message_count();
    conn.send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
    std::this_thread::sleep_for(std::chrono::milliseconds(length_ms(random)));
    conn.send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", false}});
    wait_until_quiet(conn);
    watches.push_back(screen_frames(conn.messages_from(from), sid));
  }
  return watches;
}

// A watcher's frames from its snapshot on; none when the snapshot did not come (a full queue
// drops it).
inline std::optional<std::vector<std::string>> from_snapshot(const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].starts_with(SCREEN_RESET_PREFIX)) return std::vector<std::string>(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
  }
  return std::nullopt;
}

// The first fault in the numbering of `text`'s lines that are `prefix` and a number: a number
// that does not follow the one before (a repeat or a gap). The last line is left out: the
// watch may have ended inside it. Empty when every number follows the one before.
inline std::string numbering_fault(const std::string& text, const std::string& prefix, std::size_t* numbered = nullptr) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::optional<unsigned long long> last;
  std::size_t count = 0;
  if (numbered != nullptr) *numbered = 0;
  for (const std::string& line : lines) {
    if (line.size() <= prefix.size() || !line.starts_with(prefix)) continue;
    const std::string digits = line.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long long n = std::stoull(digits);
    if (numbered != nullptr) *numbered = ++count;
    if (last && n != *last + 1) return prefix + std::to_string(n) + " after " + prefix + std::to_string(*last);
    last = n;
  }
  return {};
}

}  // namespace hand::test
