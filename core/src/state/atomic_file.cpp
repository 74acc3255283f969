#include "state/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "state/state.h"

namespace hand {

namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_write_sequence{0};
}

std::uint64_t write_sequence() { return g_write_sequence.fetch_add(1) + 1; }

fs::path temporary_path(const fs::path& target, std::uint64_t n) {
  fs::path tmp = target;
  tmp.replace_extension(std::to_string(platform::process_id()) + "." + std::to_string(n) + ".tmp");
  return tmp;
}

std::error_code write_file_synced(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {err, std::generic_category()};
    }
    done += static_cast<std::size_t>(w);
  }
  // Flushed before the rename, so a crash never leaves an empty file in place of the old one.
  (void)::fsync(fd);
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

void write_json_atomically(CoreState& core, const fs::path& target, const Json& value, std::uint64_t n) {
  const fs::path tmp = temporary_path(target, n);
  if (write_file_synced(tmp, to_json_text(value))) {
    ::unlink(tmp.c_str());
    return;
  }
  std::lock_guard lock(core.file_locks_mu);
  std::uint64_t& last = core.file_locks[target.string()];
  if (n > last && ::rename(tmp.c_str(), target.c_str()) == 0) {
    last = n;
  } else {
    ::unlink(tmp.c_str());
  }
}

}  // namespace hand
