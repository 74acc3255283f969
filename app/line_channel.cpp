#include "line_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>

namespace hand {

namespace {
// A peer that sends a line longer than this is not ours.
constexpr std::size_t MAX_LINE_BYTES = 64u << 20;
}  // namespace

LineChannel::LineChannel(int fd, std::function<void(const Json&)> on_message, std::function<void()> on_closed)
    : fd_(fd), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  read_source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LineChannel::~LineChannel() {
  on_closed_ = nullptr;
  close_now();
}

void LineChannel::close_now() {
  if (fd_ < 0) return;
  if (read_source_) g_source_remove(read_source_);
  if (write_source_) g_source_remove(write_source_);
  read_source_ = write_source_ = 0;
  ::close(fd_);
  fd_ = -1;
  if (auto closed = std::move(on_closed_)) closed();
}

void LineChannel::send(const Json& message) {
  if (fd_ < 0) return;
  out_ += to_json_text(message);
  out_ += '\n';
  flush();
}

void LineChannel::flush() {
  while (!out_.empty()) {
    const ssize_t n = ::write(fd_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!write_source_) write_source_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
      return;
    }
    close_now();
    return;
  }
}

gboolean LineChannel::on_writable(gint, GIOCondition, gpointer self) {
  auto* c = static_cast<LineChannel*>(self);
  c->write_source_ = 0;
  c->flush();
  return G_SOURCE_REMOVE;
}

gboolean LineChannel::on_readable(gint, GIOCondition, gpointer self) {
  auto* c = static_cast<LineChannel*>(self);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(c->fd_, buf, sizeof buf);
    if (n > 0) {
      c->in_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream or an error: what arrived whole is still handled.
    c->read_source_ = 0;
    std::size_t nl;
    while (c->fd_ >= 0 && (nl = c->in_.find('\n')) != std::string::npos) {
      const auto msg = parse_json(c->in_.substr(0, nl));
      c->in_.erase(0, nl + 1);
      if (msg && msg->is_object() && c->on_message_) c->on_message_(*msg);
    }
    c->close_now();
    return G_SOURCE_REMOVE;
  }
  std::size_t nl;
  while (c->fd_ >= 0 && (nl = c->in_.find('\n')) != std::string::npos) {
    const auto msg = parse_json(c->in_.substr(0, nl));
    c->in_.erase(0, nl + 1);
    if (!msg || !msg->is_object()) {
      c->close_now();
      return G_SOURCE_REMOVE;
    }
    c->on_message_(*msg);
  }
  if (c->in_.size() > MAX_LINE_BYTES) {
    c->close_now();
    return G_SOURCE_REMOVE;
  }
  return c->fd_ >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace hand
