#include "term/terminal.h"

namespace hand {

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

}  // namespace hand

namespace hand {

std::string term_screen_snapshot(const Terminal& term) {
  // Attribute reset, cursor home, clear; the rows follow once the screen model exists.
  return "\x1b[0m\x1b[H\x1b[2J";
}

}  // namespace hand
