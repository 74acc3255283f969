#pragma once
// JSON messages, one per line, over a stream socket between the program and its web-view
// process. Everything runs on the GLib main loop of its process; writes never block it.
#include <functional>
#include <string>

#include <glib.h>

#include "util/json.h"

namespace hand {

class LineChannel {
 public:
  // Takes the socket. `on_message` gets every JSON object that arrives; `on_closed` once, when
  // the peer has gone (or sent something that is not a JSON object).
  LineChannel(int fd, std::function<void(const Json&)> on_message, std::function<void()> on_closed);
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  void send(const Json& message);
  bool open() const { return fd_ >= 0; }

 private:
  static gboolean on_readable(gint fd, GIOCondition cond, gpointer self);
  static gboolean on_writable(gint fd, GIOCondition cond, gpointer self);
  void close_now();
  void flush();

  int fd_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string in_;
  std::string out_;
  std::function<void(const Json&)> on_message_;
  std::function<void()> on_closed_;
};

}  // namespace hand
