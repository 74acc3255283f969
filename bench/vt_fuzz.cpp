// Fuzz target of the terminal-screen emulator: any bytes, cut anywhere, with resizes, must
// leave a whole screen behind, its redraw must rebuild it in a fresh emulator, a new width
// must keep the main screen's lines, and a watcher that starts at a cut (the redraw, then the
// bytes that follow) must keep the terminal's screens and state until the next resize and act
// on no string the program did not write. Built with clang it is a libFuzzer target; otherwise it
// runs random inputs for the given number of seconds (argument 1, default 60).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "support/vt_invariants.h"
#include "vt/emulator.h"
#include "vt/escape_remover.h"

namespace {

void run_one(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const int rows = 1 + data[0] % 60;
  const int cols = 1 + data[1] % 150;
  const std::size_t cut_every = 1 + data[2] % 64;  // chunk size
  data += 3;
  size -= 3;
  hand::vt::Emulator emu(rows, cols);
  hand::vt::EscapeRemover remover;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t chunks = 0;
  // The watcher started at the last check since a resize, with its snapshot, where the bytes
  // fed were then, and whether the bytes since repeated a character (CSI b) before writing one,
  // which the redraw does not carry.
  std::optional<hand::vt::Emulator> watcher;
  std::string fed, pending, since, snapshot;
  std::size_t watch_from = 0;
  for (std::size_t at = 0; at < bytes.size(); at += cut_every) {
    const std::string_view chunk = bytes.substr(at, cut_every);
    // A chunk that starts with 0xFD goes on with its third byte 64 times its second: strings
    // longer than a snapshot keeps.
    std::string piece(chunk);
    if (chunk.size() >= 3 && static_cast<unsigned char>(chunk[0]) == 0xFD)
      piece.append(64 * std::size_t{static_cast<unsigned char>(chunk[1])}, chunk[2]);
    emu.feed(piece);
    remover.feed(piece);
    fed += piece;
    if (watcher) {
      watcher->feed(piece);
      since += piece;
    }
    // A chunk that starts with 0xFE asks for a resize, its next bytes give the size.
    bool check = ++chunks % 16 == 0 || at + cut_every >= bytes.size();
    std::string failure;
    if (chunk.size() >= 3 && static_cast<unsigned char>(chunk[0]) == 0xFE) {
      watcher.reset();
      const auto before = hand::test::vt_main_lines(emu);
      const int new_cols = 1 + static_cast<unsigned char>(chunk[2]) % 150;
      emu.resize(1 + static_cast<unsigned char>(chunk[1]) % 60, new_cols);
      // Every character of the main screen's lines is kept while the history has room and a
      // wide character fits in a row.
      if (new_cols >= 2 && emu.screen().main_grid().history() < hand::vt::kScrollbackRows &&
          hand::test::vt_main_lines(emu) != before)
        failure = "a new width changed the main screen's lines";
      check = true;
    }
    if (!check) continue;
    if (failure.empty()) failure = hand::test::vt_invariant_failure(emu);
    if (failure.empty()) failure = hand::test::vt_redraw_mismatch(emu);
    if (failure.empty() && watcher && !hand::test::vt_repeats_before_writing(pending, since)) {
      failure = hand::test::vt_state_mismatch(emu, *watcher);
      if (failure.empty()) failure = hand::test::vt_strings_mismatch(std::string_view(fed).substr(0, watch_from), snapshot, since);
      if (failure.empty()) failure = hand::test::vt_grid_mismatch(emu.screen().active(), watcher->screen().active());
      if (failure.empty()) failure = hand::test::vt_grid_mismatch(emu.screen().main_grid(), watcher->screen().main_grid());
      if (!failure.empty()) failure = "watcher: " + failure;
    }
    if (failure.empty() && !watcher && hand::test::vt_redraw_carries_all(emu)) {
      watcher.emplace(emu.rows(), emu.cols(), 0);
      snapshot = emu.redraw();
      watcher->feed(snapshot);
      pending = emu.pending_input();
      since.clear();
      watch_from = fed.size();
    }
    if (!failure.empty()) {
      std::fprintf(stderr, "invariant broken: %s\n", failure.c_str());
      __builtin_trap();
    }
  }
  (void)emu.screen_text();
  (void)emu.cursor_line_text();
  (void)emu.formatted();
  (void)remover.finish();
}

}  // namespace

#ifdef HAND_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_one(data, size);
  return 0;
}
#else
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0, total = 0;
  std::vector<std::uint8_t> buf;
  while (std::chrono::steady_clock::now() < end) {
    buf.resize(3 + rng() % 4096);
    for (auto& b : buf) {
      // Mostly the bytes that escape sequences are made of.
      static const char kAlphabet[] = "\x1b[];:?0123456789hlmrHJKLMPX@bSTdGgIZ()#_^\\\r\n\t\b\x07\x0e\x0f\xe4\xb8\xad\xcc\x81\xfe\xfd";
      b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    }
    run_one(buf.data(), buf.size());
    ++runs;
    total += buf.size();
  }
  std::printf("%llu inputs, %llu bytes, no failure\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(total));
  return 0;
}
#endif
