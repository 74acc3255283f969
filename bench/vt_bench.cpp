// Throughput of the terminal-screen emulator on real output, beside the packaged libvterm
// (when it was found at configure time) on the same bytes, both fed in pieces of 16 KiB.
// Usage: vt_bench [megabytes per workload, default 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "vt/emulator.h"

#ifdef HAND_HAVE_VTERM
#include <vterm.h>
#endif

namespace {

constexpr int kRows = 32, kCols = 120;
constexpr std::size_t kChunk = 16384;

// As a pseudo-terminal passes it on: every "\n" becomes "\r\n".
std::string as_tty(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 40);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string repeat_to(const std::string& s, std::size_t size) {
  std::string out;
  out.reserve(size + s.size());
  while (out.size() < size) out += s;
  out.resize(size);
  return out;
}

// A full-screen program scrolling inside a region: coloured lines, status rows, inserted and
// deleted lines.
std::string scroll_region_stream(std::size_t size) {
  std::string out;
  out.reserve(size + 4096);
  out += "\x1b[?1049h\x1b[2;" + std::to_string(kRows - 1) + "r";
  for (unsigned i = 0; out.size() < size; ++i) {
    out += "\x1b[" + std::to_string(kRows - 1) + ";1H\n";
    out += "\x1b[38;5;" + std::to_string(i % 256) + "m" + std::to_string(i) + "\x1b[m  line of text in a scrolling region ";
    out += "\x1b[1mbold\x1b[m \x1b[4munderlined\x1b[m \xe4\xb8\xad\xe6\x96\x87";
    if (i % 7 == 0) out += "\x1b[5;1H\x1b[2L\x1b[10;1H\x1b[M";
    if (i % 13 == 0) out += "\x1b[1;1H\x1b[7m status " + std::to_string(i) + "\x1b[K\x1b[m";
  }
  return out;
}

double seconds_for(const std::function<void(const char*, std::size_t)>& feed, const std::string& data) {
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += kChunk) feed(data.data() + at, std::min(kChunk, data.size() - at));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t size = mb * 1000 * 1000;
  struct Workload {
    const char* name;
    std::string data;
  };
  std::vector<Workload> workloads;
  workloads.push_back({"find /usr -ls", repeat_to(as_tty(hand::test::command_output("find /usr -ls 2>/dev/null")), size)});
  workloads.push_back({"base64 of random bytes",
                       as_tty(hand::test::command_output("head -c " + std::to_string(size * 3 / 4 * 76 / 77) + " /dev/urandom | base64"))});
  workloads.push_back({"scroll regions", scroll_region_stream(size)});
  workloads.push_back({"ls --color -l /usr/bin", repeat_to(as_tty(hand::test::command_output("ls --color=always -l /usr/bin")), size)});

  std::printf("screen %d x %d, pieces of %zu bytes\n", kRows, kCols, kChunk);
  for (const Workload& w : workloads) {
    const double mbytes = static_cast<double>(w.data.size()) / 1e6;
    hand::vt::Emulator emu(kRows, kCols);
    const double ours = seconds_for([&](const char* p, std::size_t n) { emu.feed(std::string_view(p, n)); }, w.data);
    std::printf("%-24s %7.1f MB  ours %8.1f MB/s", w.name, mbytes, mbytes / ours);
#ifdef HAND_HAVE_VTERM
    VTerm* vt = vterm_new(kRows, kCols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    const double theirs = seconds_for([&](const char* p, std::size_t n) { vterm_input_write(vt, p, n); }, w.data);
    vterm_free(vt);
    std::printf("  libvterm %8.1f MB/s  ratio %5.1fx", mbytes / theirs, theirs / ours);
#endif
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
