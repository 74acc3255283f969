// Terminals, in one run:
//  1. Throughput: `cat` of a file of real coloured output (100 MB) in a watched terminal of the
//     agent (pseudo-terminal, reader, emulator, kind 2 frames over wss to the fake server),
//     beside tmux running the same `cat` in a pane of the same size, detached and with a
//     client attached. Ours: from the kind 3 frame with the Enter that starts the line to the
//     kind 2 frame holding the end marker printed after `cat`. tmux: from `send-keys Enter`
//     to the marker shown by `capture-pane`; the line ends with `tmux wait-for -S`, so the
//     polling of `capture-pane` only starts once the shell has printed the marker.
//     The same line on an empty file first shows what the measuring itself costs each side;
//     then one round not counted, then the repetitions, who goes first turning from round to
//     round; medians; ratio = tmux time / our time.
//  2. Keystroke to echo: one key in a kind 3 frame to the kind 2 frame carrying its echo,
//     letters and backspaces alternating at the bash prompt; median and p99.
// The machine's load average is printed before and after: the figures are only as quiet as
// the machine.
// Usage: term_bench [megabytes, default 100] [repetitions, default 7] [keys, default 1000]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/wss_agent.h"

extern char** environ;

namespace {

using namespace hand;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 120, kRows = 32;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  return v[i];
}

// Real output with colours: long listings, grep hits, a kernel-style log, compiler-style
// diagnostics and some Chinese text, mixed and repeated to `size`.
void write_sample(const std::string& path, std::size_t size) {
  std::string mix;
  mix += test::command_output("ls -lR --color=always /usr/share 2>/dev/null | head -c 12000000");
  mix += test::command_output("grep -rn --color=always 'include' /usr/include 2>/dev/null | head -c 6000000");
  std::string log;
  const char* colours[] = {"\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[1;34m", "\x1b[36m"};
  const char* words[] = {"usb 1-1: new high-speed USB device number 4 using xhci_hcd",
                         "EXT4-fs (nvme0n1p2): mounted filesystem with ordered data mode",
                         "e1000e 0000:00:1f.6 eth0: NIC Link is Up 1000 Mbps Full Duplex",
                         "audit: type=1400 apparmor=\"STATUS\" operation=\"profile_load\"",
                         "systemd[1]: Started 日志服务 (journal service)."};
  for (unsigned i = 0; log.size() < 4000000; ++i) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "\x1b[32m[%6u.%06u]\x1b[0m ", i / 97, (i * 7919) % 1000000);
    log += stamp;
    log += colours[i % 5];
    log += words[(i * 3) % 5];
    log += "\x1b[0m\n";
    if (i % 11 == 0) {
      log += "src/net/link.cpp:" + std::to_string(i % 900) + ":17: \x1b[1;35mwarning:\x1b[0m unused variable "
             "\x1b[1m'n'\x1b[0m [\x1b[1;35m-Wunused-variable\x1b[0m]\n";
    }
  }
  mix += log;
  // Whole lines only, and the colours reset at the end: the marker printed after `cat` must
  // not land inside an escape sequence.
  mix.resize(mix.rfind('\n') + 1);
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  while (written + mix.size() <= size) {
    out.write(mix.data(), static_cast<std::streamsize>(mix.size()));
    written += mix.size();
  }
  std::string rest = mix.substr(0, size - written);
  rest.resize(rest.rfind('\n') + 1);
  out << rest << "\x1b[0m\n";
}

// A program run to its end; its standard output when `capture`.
std::string run(const std::vector<std::string>& argv, bool capture = false, int* status = nullptr, bool quiet = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture && ::pipe2(fds, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string out;
  if (capture && fds[1] >= 0) {
    ::close(fds[1]);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
  }
  int st = -1;
  if (rc == 0) ::waitpid(pid, &st, 0);
  if (status) *status = st;
  return out;
}

// What the fake server sees of one terminal's kind 2 frames.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t sid = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  Clock::time_point last_frame{};
  std::string echo;  // looked for while not empty
  std::optional<Clock::time_point> echo_at;
  std::uint64_t echo_frame = 0;  // number of the frame that held it
  std::string marker;  // looked for while not empty
  std::string tail;    // end of the previous frame, for a marker cut in two
  std::optional<Clock::time_point> marker_at;

  void on_message(test::ReceivedMessage::Kind kind, std::string_view m) {
    if (kind != test::ReceivedMessage::Kind::binary || m.size() < 5 || m[0] != 2) return;
    const auto at = Clock::now();
    const std::uint32_t id = (std::uint32_t(std::uint8_t(m[1])) << 24) | (std::uint32_t(std::uint8_t(m[2])) << 16) |
                             (std::uint32_t(std::uint8_t(m[3])) << 8) | std::uint32_t(std::uint8_t(m[4]));
    std::lock_guard lock(mu);
    if (id != sid) return;
    const std::string_view payload = m.substr(5);
    ++frames;
    bytes += payload.size();
    last_frame = at;
    if (!echo.empty() && !echo_at && payload.find(echo) != std::string_view::npos) {
      echo_at = at;
      echo_frame = frames;
    }
    if (!marker.empty() && !marker_at) {
      std::string joined = tail;
      joined.append(payload.substr(0, std::min(payload.size(), marker.size())));
      if (joined.find(marker) != std::string::npos || payload.find(marker) != std::string_view::npos) marker_at = at;
      const std::size_t keep = std::min(payload.size(), marker.size());
      tail.assign(payload.substr(payload.size() - keep));
    }
    cv.notify_all();
  }

  // Waits until no frame came for `quiet` (or `limit` passed).
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mu);
    for (;;) {
      const auto now = Clock::now();
      if (now >= until || (last_frame != Clock::time_point{} && now - last_frame >= quiet)) return;
      cv.wait_for(lock, quiet);
    }
  }
};

std::string frame(std::uint8_t kind, std::uint32_t id, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((id >> shift) & 0xff));
  f.append(payload);
  return f;
}

// The line typed in both terminals; the marker it prints is not in its echo.
std::string cat_line(const std::string& file, int rep) {
  return "cat " + file + "; printf 'TB_%s_%d.\\n' END " + std::to_string(rep);
}
std::string marker_of(int rep) { return "TB_END_" + std::to_string(rep) + "."; }

struct Ours {
  test::FakeConnection& conn;
  Watcher& w;
  std::uint32_t sid;

  std::optional<double> cat(const std::string& file, int rep) {
    conn.send_binary(frame(3, sid, cat_line(file, rep)));
    w.settle(300ms);
    {
      std::lock_guard lock(w.mu);
      w.marker = marker_of(rep);
      w.marker_at.reset();
      w.tail.clear();
    }
    const auto t0 = Clock::now();
    conn.send_binary(frame(3, sid, "\r"));
    std::unique_lock lock(w.mu);
    if (!w.cv.wait_for(lock, 120s, [&] { return w.marker_at.has_value(); })) return std::nullopt;
    const double took = ms(*w.marker_at - t0) / 1000;
    w.marker.clear();
    lock.unlock();
    w.settle(300ms);
    return took;
  }

  // Letters and backspaces in turn; each key's delay to the first frame holding its echo
  // (the letter; for a backspace the cursor moving back). `late`: keys whose echo was not in
  // the first frame after them.
  std::vector<double> keys(int count, int& late, int& lost) {
    std::vector<double> out;
    late = lost = 0;
    w.settle(300ms);
    for (int i = 0; i < count; ++i) {
      const bool letter = i % 2 == 0;
      const std::string key = letter ? std::string(1, static_cast<char>('a' + (i / 2) % 26)) : std::string("\x7f");
      std::unique_lock lock(w.mu);
      w.echo = letter ? key : "\b";
      w.echo_at.reset();
      const std::uint64_t before = w.frames;
      lock.unlock();
      const auto t0 = Clock::now();
      conn.send_binary(frame(3, sid, key));
      lock.lock();
      if (!w.cv.wait_for(lock, 5s, [&] { return w.echo_at.has_value(); })) {
        ++lost;
        w.echo.clear();
        continue;
      }
      out.push_back(ms(*w.echo_at - t0));
      if (w.echo_frame != before + 1) ++late;
      w.echo.clear();
      lock.unlock();
      // The rest of this key's echo, if it came in pieces, before the next key.
      w.settle(3ms);
    }
    return out;
  }
};

struct Tmux {
  Tmux(std::string socket, std::string conf) : socket(std::move(socket)), conf(std::move(conf)) {}
  std::string socket;
  std::string conf;
  std::string session = "tb";
  pid_t client = -1;  // attached client on a pseudo-terminal of our own
  int client_master = -1;
  std::thread drain;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> drawn{0};  // bytes the attached client was sent
  bool finished = false;

  std::vector<std::string> cmd(std::initializer_list<std::string> rest) const {
    std::vector<std::string> v{"tmux", "-L", socket, "-f", conf};
    v.insert(v.end(), rest);
    return v;
  }

  bool start(bool attached, const std::string& cwd) {
    if (!attached) {
      int st = 0;
      run(cmd({"new-session", "-d", "-s", session, "-x", std::to_string(kCols), "-y", std::to_string(kRows), "-c", cwd,
               "bash"}),
          false, &st);
      return st == 0;
    }
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    client = ::forkpty(&client_master, nullptr, nullptr, &ws);
    if (client < 0) return false;
    if (client == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      auto v = cmd({"new-session", "-s", session, "-c", cwd, "bash"});
      std::vector<char*> args;
      for (auto& a : v) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("tmux", args.data());
      ::_exit(127);
    }
    // The client's screen, read and thrown away as fast as it comes (a real terminal would
    // draw it).
    drain = std::thread([this] {
      char buf[65536];
      while (!stop) {
        pollfd p{client_master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(client_master, buf, sizeof buf);
        if (n <= 0) break;
        drawn += static_cast<std::size_t>(n);
      }
    });
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      run(cmd({"has-session", "-t", session}), false, &st, true);
      if (st == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string pane_size() const {
    auto s = run(cmd({"display-message", "-p", "-t", session, "#{pane_width}x#{pane_height}"}), true);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::optional<double> cat(const std::string& file, int rep) {
    run(cmd({"send-keys", "-t", session, "-l", cat_line(file, rep) + "; tmux wait-for -S tb_done"}));
    std::this_thread::sleep_for(300ms);
    const std::string marker = marker_of(rep);
    const auto t0 = Clock::now();
    run(cmd({"send-keys", "-t", session, "Enter"}));
    run(cmd({"wait-for", "tb_done"}));
    for (;;) {
      const auto screen = run(cmd({"capture-pane", "-p", "-t", session}), true);
      if (screen.find(marker) != std::string::npos) break;
      if (Clock::now() - t0 > 120s) return std::nullopt;
    }
    const double took = ms(Clock::now() - t0) / 1000;
    std::this_thread::sleep_for(300ms);
    return took;
  }

  ~Tmux() { finish(); }

  void finish() {
    if (finished) return;
    finished = true;
    run(cmd({"kill-server"}), false, nullptr, true);
    stop = true;
    if (drain.joinable()) drain.join();
    if (client > 0) ::waitpid(client, nullptr, 0);
    if (client_master >= 0) ::close(client_master);
  }
};

std::optional<Json> result_of(test::FakeConnection& conn, int id, std::chrono::milliseconds timeout) {
  auto m = conn.wait_for_message(
      [&](const test::ReceivedMessage& r) { return r.type() == "result" && r.json().value("id", -1) == id; }, timeout);
  if (!m) return std::nullopt;
  return m->json();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const int key_count = argc > 3 ? std::atoi(argv[3]) : 1000;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  test::TempFolder work("term_bench");
  const std::string file = (work.path() / "sample.txt").string();
  write_sample(file, mb * 1000 * 1000);
  {
    // In the page cache for everyone.
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
  }
  {
    std::ofstream conf(work.path() / "tmux.conf");
    conf << "set -g status off\nset -g history-limit 2000\nset -g default-terminal tmux-256color\n";
  }
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("sample: %zu MB of coloured listings, grep hits and logs; screens %d x %d\n", mb, kCols, kRows);

  Watcher watcher;
  test::FakeTunnelServer::Options options;
  options.keep_binary_data = false;
  options.on_message = [&](test::ReceivedMessage::Kind k, std::string_view m) { watcher.on_message(k, m); };
  test::WssAgent agent(options, [](Config& c) { c.commands = CommandPolicy::auto_run; });
  if (!agent.start()) return 1;
  auto& conn = agent.conn;
  conn->send_json(Json{{"t", "call"},
                       {"id", 1},
                       {"op", "term_open"},
                       {"by", "owner"},
                       {"args", {{"cwd", work.path().string()}, {"cols", kCols}, {"rows", kRows}}}});
  auto opened = result_of(*conn, 1, 20s);
  if (!opened || !(*opened).value("ok", false)) {
    std::fprintf(stderr, "term_open failed: %s\n", opened ? to_json_text(*opened).c_str() : "no answer");
    return 1;
  }
  const auto sid = (*opened)["data"]["sid"].get<std::uint32_t>();
  {
    std::lock_guard lock(watcher.mu);
    watcher.sid = sid;
  }
  conn->send_json(Json{{"t", "term_watch"}, {"sid", sid}, {"on", true}});
  watcher.settle(300ms);
  Ours ours{*conn, watcher, sid};

  Tmux detached{"term_bench_d" + std::to_string(::getpid()), (work.path() / "tmux.conf").string()};
  Tmux attached{"term_bench_a" + std::to_string(::getpid()), (work.path() / "tmux.conf").string()};
  if (!detached.start(false, work.path().string()) || !attached.start(true, work.path().string())) {
    std::fprintf(stderr, "tmux did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  std::printf("tmux panes: detached %s, attached %s\n", detached.pane_size().c_str(), attached.pane_size().c_str());

  // One round: the three in an order that turns from round to round.
  int round_no = 0;
  auto round = [&](const std::string& f) -> std::optional<std::array<double, 3>> {
    const int r = round_no++;
    std::array<double, 3> t{};
    for (int k = 0; k < 3; ++k) {
      const int who = (k + r) % 3;
      std::optional<double> s = who == 0 ? ours.cat(f, r) : who == 1 ? detached.cat(f, r) : attached.cat(f, r);
      if (!s) {
        std::fprintf(stderr, "round %d: no end marker (%s)\n", r, who == 0 ? "agent" : who == 1 ? "tmux detached" : "tmux attached");
        return std::nullopt;
      }
      t[who] = *s;
    }
    return t;
  };
  // What the measuring itself costs: the same line on an empty file.
  const std::string empty = (work.path() / "empty.txt").string();
  { std::ofstream touch(empty); }
  std::vector<double> e_ours, e_det, e_att;
  for (int i = 0; i < 3; ++i) {
    auto t = round(empty);
    if (!t) return 1;
    e_ours.push_back((*t)[0]);
    e_det.push_back((*t)[1]);
    e_att.push_back((*t)[2]);
  }
  std::printf("empty file, median of 3: agent %.1f ms, tmux detached %.1f ms, tmux attached %.1f ms\n",
              median(e_ours) * 1000, median(e_det) * 1000, median(e_att) * 1000);
  // A first round not counted: the screens' scrollback fills up, caches warm.
  auto warm = round(file);
  if (!warm) return 1;
  std::printf("warm-up (not counted): agent %.3f s, tmux detached %.3f s, tmux attached %.3f s\n", (*warm)[0],
              (*warm)[1], (*warm)[2]);
  std::vector<double> t_ours, t_det, t_att;
  for (int r = 0; r < reps; ++r) {
    auto t = round(file);
    if (!t) return 1;
    t_ours.push_back((*t)[0]);
    t_det.push_back((*t)[1]);
    t_att.push_back((*t)[2]);
    std::printf("rep %d: agent %.3f s, tmux detached %.3f s, tmux attached %.3f s\n", r, t_ours.back(), t_det.back(),
                t_att.back());
  }
  detached.finish();
  attached.finish();
  std::printf("tmux's attached client was sent %.1f MB of redraws\n", attached.drawn / 1e6);
  std::uint64_t frames, bytes;
  {
    std::lock_guard lock(watcher.mu);
    frames = watcher.frames;
    bytes = watcher.bytes;
  }
  const double o = median(t_ours), d = median(t_det), a = median(t_att);
  std::printf("throughput, %zu MB, median of %d: agent %.3f s (%.0f MB/s), tmux detached %.3f s, tmux attached %.3f s\n",
              mb, reps, o, mb / o, d, a);
  std::printf("ratio tmux/agent: detached %.2f, attached %.2f (goal >= 1.5)\n", d / o, a / o);
  // Without what the measuring costs each side (the empty-file medians).
  const double eo = median(e_ours), ed = median(e_det), ea = median(e_att);
  std::printf("ratio without the empty-file cost: detached %.2f, attached %.2f\n", (d - ed) / (o - eo), (a - ea) / (o - eo));
  std::printf("kind 2 frames so far: %llu, %.1f KiB on average\n", static_cast<unsigned long long>(frames),
              frames ? bytes / 1024.0 / frames : 0.0);

  int late = 0, lost = 0;
  const auto lat = ours.keys(key_count, late, lost);
  std::printf("keystroke to echo, %zu keys: median %.3f ms, p99 %.3f ms, max %.3f ms (goal p99 <= 10 ms); "
              "echo not in the first frame after the key: %d, no echo within 5 s: %d\n",
              lat.size(), median(lat), percentile(lat, 0.99), percentile(lat, 1.0), late, lost);

  std::printf("load average: %s\n", load_average().c_str());
  conn->send_json(Json{{"t", "call"}, {"id", 2}, {"op", "term_close"}, {"args", {{"sid", sid}}}});
  (void)result_of(*conn, 2, 10s);
  agent.stop();
  return 0;
}
