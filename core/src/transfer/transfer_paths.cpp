#include "transfer/transfer_paths.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "state/fs_values.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace hand {

namespace {

// The time, but never the same twice in this process: a shortened name no longer tells two
// long names apart that begin alike, so two pushes in one millisecond would share a part file.
std::uint64_t part_stamp() {
  static std::atomic<std::uint64_t> last{0};
  const std::uint64_t now = now_ms();
  std::uint64_t seen = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

}  // namespace

std::string file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return "file";
  return lossy_utf8(name);
}

std::filesystem::path part_file_path(const std::filesystem::path& target) {
  const std::string tail = ".tembrel-" + std::to_string(::getpid()) + "-" + std::to_string(part_stamp()) + ".part";
  return target.parent_path() / hidden_name_beside(file_name_text(target), tail);
}

}  // namespace hand
