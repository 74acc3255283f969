#include "term/terminal_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "sessions/job.h"
#include "sessions/process.h"
#include "sessions/exit_message.h"
#include "net/outbound.h"
#include "report/device.h"
#include "runtime/agent_threads.h"
#include "term/pty.h"
#include "term/terminal_hooks.h"
#include "vt/escape_remover.h"
#include "util/clock.h"

namespace hand {

namespace {

using namespace std::chrono_literals;

constexpr int EXIT_POLL_COUNT = 20;
constexpr auto EXIT_POLL_INTERVAL = 100ms;
constexpr auto CHILD_POLL_INTERVAL = 300ms;
constexpr auto EXIT_GRACE = 400ms;

constexpr std::size_t PENDING_ANSWERS_MAX_BYTES = 4096;

constexpr std::string_view QUERY_CURSOR{"\x1b[6n"};
constexpr std::string_view QUERY_ATTRS{"\x1b[c"};
constexpr std::string_view QUERY_ATTRS_0{"\x1b[0c"};
constexpr std::string_view ATTRS_ANSWER{"\x1b[?1;2c"};

// A pty that took no byte for the whole deadline has a text of its own; other failures are the
// system's.
std::string write_failure_text(int err) {
  return std::string("写入终端失败:") + (err == EAGAIN ? "终端10秒没有读取输入" : std::system_category().message(err));
}

// What one reader keeps between reads.
struct ReaderState {
  std::string held;        // a possible query cut by the end of the last read
  vt::EscapeRemover text;  // the output text, sequences and characters split between reads included
};

// Writes the waiting answers until none is left.
void query_reply_writer(const std::shared_ptr<Terminal>& term) {
  for (;;) {
    std::string answers;
    {
      std::lock_guard lock(term->answers_mu);
      if (term->pending_answers.empty()) {
        term->answer_writer_running = false;
        return;
      }
      answers.swap(term->pending_answers);
    }
    std::lock_guard lock(term->writer_mu);
    std::string_view rest(answers);
    if (term->writer_fd >= 0)
      write_unless_stalled(term->writer_fd, rest, scaled(TERMINAL_WRITE_DEADLINE));
  }
}

// Queues an answer for the answer thread, starting it when none runs.
void queue_answer(const std::shared_ptr<Terminal>& term, std::string_view answer) {
  {
    std::lock_guard lock(term->answers_mu);
    // Beyond the bound the program is not reading its input anyway: the answer is lost.
    if (term->pending_answers.size() + answer.size() <= PENDING_ANSWERS_MAX_BYTES) term->pending_answers += answer;
    if (term->answer_writer_running) return;
    term->answer_writer_running = true;
  }
  try {
    start_agent_thread([term] { query_reply_writer(term); });
  } catch (const std::system_error&) {
    std::lock_guard lock(term->answers_mu);
    term->pending_answers.clear();
    term->answer_writer_running = false;
  }
}

// The reader never waits for the writer: a busy writer (or a full input) leaves the answer to
// the answer thread.
void answer_query(const std::shared_ptr<Terminal>& term, const std::string& answer) {
  bool queued = false;
  {
    std::lock_guard lock(term->answers_mu);
    queued = term->answer_writer_running;
  }
  std::string_view rest(answer);
  // Behind answers already waiting, never before them.
  if (std::unique_lock lock(term->writer_mu, std::defer_lock); !queued && lock.try_lock()) {
    if (term->writer_fd < 0) return;
    // One attempt without waiting; what the pty did not take goes to the answer thread.
    if (write_unless_stalled(term->writer_fd, rest, std::chrono::steady_clock::duration::zero()) != EAGAIN) return;
  }
  queue_answer(term, rest);
}

std::string cursor_answer(const Terminal& term) {
  vt::CursorPosition c;
  {
    std::lock_guard lock(term.screen_mu);
    c = term.screen.cursor();
  }
  return "\x1b[" + std::to_string(c.row + 1) + ";" + std::to_string(c.col + 1) + "R";
}

void feed_terminal_output(CoreState& core, Terminal& term, ReaderState& state, std::string_view chunk) {
  if (chunk.empty()) return;
  std::uint64_t n = 0;
  {
    std::lock_guard lock(term.screen_mu);
    term.screen.feed(chunk);
    n = ++term.screen_chunks;
  }
  std::string text = state.text.feed(chunk);
  std::erase(text, '\r');
  {
    std::lock_guard lock(term.output_mu);
    term.output += text;
    if (term.output.size() > TERMINAL_OUTPUT_MAX_BYTES) {
      std::size_t start = term.output.size() - TERMINAL_OUTPUT_MAX_BYTES;
      while (start < term.output.size() && (static_cast<unsigned char>(term.output[start]) & 0xC0) == 0x80) ++start;
      term.output.erase(0, start);
      term.output_truncated.store(true);
    }
  }
  {
    std::lock_guard lock(term.last_output_mu);
    term.last_output = std::chrono::steady_clock::now();
  }
  term.output_seq.fetch_add(1);
  forward_terminal_output(core, term, chunk, n);
}

// How many bytes at the end of `buf` may start a query.
std::size_t held_back(std::string_view buf) {
  if (buf.ends_with("\x1b[6") || buf.ends_with("\x1b[0")) return 3;
  if (buf.ends_with("\x1b[")) return 2;
  if (buf.ends_with("\x1b")) return 1;
  return 0;
}

// Feeds the buffer to the screen in pieces between the queries, answering each query.
void process_buffer(CoreState& core, const std::shared_ptr<Terminal>& term, ReaderState& state, std::string_view buf) {
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < buf.size()) {
    const std::size_t esc = buf.find('\x1b', i);
    if (esc == std::string_view::npos) break;
    const std::string_view at = buf.substr(esc);
    std::size_t len = 0;
    const bool cursor = at.starts_with(QUERY_CURSOR);
    if (cursor) {
      len = QUERY_CURSOR.size();
    } else if (at.starts_with(QUERY_ATTRS)) {
      len = QUERY_ATTRS.size();
    } else if (at.starts_with(QUERY_ATTRS_0)) {
      len = QUERY_ATTRS_0.size();
    }
    if (len == 0) {
      i = esc + 1;
      continue;
    }
    feed_terminal_output(core, *term, state, buf.substr(from, esc - from));
    answer_query(term, cursor ? cursor_answer(*term) : std::string(ATTRS_ANSWER));
    from = i = esc + len;
  }
  feed_terminal_output(core, *term, state, buf.substr(from));
}

// Reaps the shell when it has exited: the code, or `failed` for an exit without one.
std::optional<int> poll_shell(Terminal& term, bool& failed) { return try_reap(*term.child, failed); }

bool shell_reaped(Terminal& term) {
  std::lock_guard lock(term.child->mu);
  return term.child->reaped;
}

// After the exit: the pty closes and the reader is woken; no fd of the terminal stays open.
void release_pty(Terminal& term) {
  {
    std::lock_guard lock(term.stream_mu);
    if (term.stream_stop_fd >= 0) ::eventfd_write(term.stream_stop_fd, 1);
  }
  {
    std::lock_guard lock(term.master_mu);
    if (term.master_fd >= 0) ::close(term.master_fd);
    term.master_fd = -1;
  }
  std::lock_guard lock(term.writer_mu);
  if (term.writer_fd >= 0) ::close(term.writer_fd);
  term.writer_fd = -1;
}

void read_stream(CoreState& core, const std::shared_ptr<Terminal>& term, int fd, int stop_fd);
void end_of_stream(const Core& core, const std::shared_ptr<Terminal>& term);

void pty_reader_thread(Core core, std::shared_ptr<Terminal> term, int fd) {
  int stop_fd = -1;
  {
    std::lock_guard lock(term->stream_mu);
    stop_fd = term->stream_stop_fd;
  }
  try {
    read_stream(*core, term, fd, stop_fd);
  } catch (...) {
    // Out of memory or the like: the stream counts as ended.
  }
  ::close(fd);
  end_of_stream(core, term);
}

void read_stream(CoreState& core, const std::shared_ptr<Terminal>& term, int fd, int stop_fd) {
  ReaderState state;
  std::string buf;
  std::vector<char> chunk(PTY_READ_BYTES);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO once no process holds the slave any more
    buf = std::move(state.held);
    state.held.clear();
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    const std::size_t hold = held_back(buf);
    state.held.assign(buf, buf.size() - hold, hold);
    buf.resize(buf.size() - hold);
    process_buffer(core, term, state, buf);
  }
}

void end_of_stream(const Core& core, const std::shared_ptr<Terminal>& term) {
  std::optional<int> code;
  for (int i = 0; i < EXIT_POLL_COUNT && !term->exit_handled.load(); ++i) {
    bool failed = false;
    code = poll_shell(*term, failed);
    if (code || failed) break;
    std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
  }
  terminal_exited(*core, *term, code);
  release_pty(*term);
  std::lock_guard lock(term->stream_mu);
  if (term->stream_stop_fd >= 0) ::close(term->stream_stop_fd);
  term->stream_stop_fd = -1;
}

// Polls until the shell is reaped, by itself or by the reader, so that no zombie stays even
// when the reader already reported the end.
void child_exit_watcher(Core core, std::shared_ptr<Terminal> term) {
  for (;;) {
    bool failed = false;
    const std::optional<int> code = poll_shell(*term, failed);
    if (code || failed) {
      if (!term->exit_handled.load()) {
        std::this_thread::sleep_for(EXIT_GRACE);
        terminal_exited(*core, *term, code);
      }
      release_pty(*term);
      return;
    }
    if (shell_reaped(*term)) return;  // the reader reaped it and handles the rest
    std::this_thread::sleep_for(CHILD_POLL_INTERVAL);
  }
}

}  // namespace

std::optional<OpError> write_terminal(Terminal& term, std::string_view bytes) {
  if (!term.alive.load()) return OpError{MSG_TERMINAL_EXITED, "bad_request"};
  std::lock_guard lock(term.writer_mu);
  if (term.writer_fd < 0) return OpError{MSG_TERMINAL_EXITED, "bad_request"};
  const int err = write_unless_stalled(term.writer_fd, bytes, scaled(TERMINAL_WRITE_DEADLINE));
  if (err != 0) return OpError{write_failure_text(err), "io"};
  return std::nullopt;
}

void resize_terminal(Terminal& term, int rows, int cols) {
  rows = std::clamp(rows, 5, 200);
  cols = std::clamp(cols, 20, 400);
  // The model first, under the lock the reader feeds it with: the pty's new size signals the
  // program, which may redraw at once, and nothing it draws for that size may meet the old model.
  {
    std::lock_guard lock(term.screen_mu);
    term.screen.resize(rows, cols);
  }
  std::lock_guard lock(term.master_mu);
  if (term.master_fd >= 0) set_pty_size(term.master_fd, rows, cols);
}

void terminal_exited(CoreState& core, Terminal& term, std::optional<std::int64_t> code) {
  if (term.exit_handled.exchange(true)) return;
  term.alive.store(false);
  close_terminal_input(term);
  {
    std::lock_guard lock(term.exit_mu);
    term.exit_code = code;
    term.exited_at = std::chrono::steady_clock::now();
  }
  if (std::optional<OutboundSender> sender = outbound_sender(core)) {
    sender->blocking_send(text_message(term_exit_message(term.sid, code)));
  }
  publish_sessions(core);
}

void close_terminal_input(Terminal& term) {
  std::shared_ptr<TerminalInputSender> input;
  {
    std::lock_guard lock(term.input_mu);
    input = std::move(term.input);
    term.input.reset();
  }
  // Dropped outside the lock: closing the queue may wake its task.
  input.reset();
}

void kill_terminal_shell(Terminal& term) { kill_process_tree(*term.child); }

bool start_terminal_threads(const Core& core, const std::shared_ptr<Terminal>& term, int read_fd) {
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    ::close(read_fd);
    return false;
  }
  {
    std::lock_guard lock(term->stream_mu);
    term->stream_stop_fd = stop_fd;
  }
  try {
    start_agent_thread([core, term, read_fd] { pty_reader_thread(core, term, read_fd); });
  } catch (const std::system_error&) {
    ::close(read_fd);
    return false;
  }
  try {
    start_agent_thread([core, term] { child_exit_watcher(core, term); });
  } catch (const std::system_error&) {
    // The reader still reports the end and reaps the shell when it can.
  }
  return true;
}

}  // namespace hand
