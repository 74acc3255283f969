#include "sessions/terminal.h"

#include <unistd.h>

#include "sessions/process.h"

namespace hand {

namespace {

void close_fd(std::mutex& mu, int& fd) {
  std::lock_guard lock(mu);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Terminal::Terminal(int rows, int cols) : child(std::make_unique<JobProcess>()), screen(rows, cols) {}

Terminal::~Terminal() {
  close_fd(writer_mu, writer_fd);
  close_fd(master_mu, master_fd);
  close_fd(stream_mu, stream_stop_fd);
  // `child` kills and reaps a shell that is still unreaped.
}

SessionSummary term_summary(const Terminal& term) {
  SessionSummary s;
  s.sid = term.sid;
  s.title = term.title;
  s.cwd = term.cwd;
  s.by = term.by;
  s.alive = term.alive.load();
  s.at = term.at;
  s.kind = "term";
  std::lock_guard lock(term.exit_mu);
  s.exit_code = term.exit_code;
  return s;
}

std::string term_screen_snapshot(const Terminal& term, std::uint64_t* holds) {
  std::lock_guard lock(term.screen_mu);
  if (holds != nullptr) *holds = term.screen_chunks;
  std::string out(SCREEN_RESET_PREFIX);
  out += term.screen.formatted();
  // In origin mode a position would be read inside the scroll region, and a move would end a
  // pending wrap; the rendering has placed the cursor already.
  const vt::Screen& screen = term.screen.screen();
  if (!screen.origin_mode() && !screen.cursor().pending_wrap) {
    const vt::CursorPosition c = term.screen.cursor();
    out += "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "H";
  }
  // Last, what the parser holds of a character or sequence that the output cut: the bytes
  // that follow complete it on the watcher as they do here.
  out += term.screen.pending_input();
  return out;
}

bool send_term_snapshot(Terminal& term, const OutboundSender& sender) {
  return term.frames.send_snapshot(sender, term.sid, [&](std::uint64_t& holds) { return term_screen_snapshot(term, &holds); });
}

}  // namespace hand
