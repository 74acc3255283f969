#pragma once
// A real file system whose writes succeed while its flushes fail, as on a full thin disk or a
// disk going away: a small ext4 image on a tiny tmpfs, mounted through a loop device. Once
// `break_flushes` has filled the tmpfs, new data still lands in ext4's page cache, but
// writing it back to the image fails, so fsync reports ENOSPC or EIO. Unmounted at the end,
// also after a failed test. Needs root and loop devices; `unavailable` tells why not.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_disk.h"

namespace hand::test {

class FailingFlushDisk {
 public:
  // Blocks of the tmpfs page size, so that a free block never shares a page that is already
  // there.
  FailingFlushDisk() : disk_(ScratchDisk::ext4(16 << 20, 4096, 4 << 20)) {}

  // Why no such disk could be made here; none when it is mounted.
  const std::optional<std::string>& unavailable() const { return disk_->unavailable(); }
  // The mounted ext4 folder.
  const std::filesystem::path& path() const { return disk_->path(); }

  // Fills the tmpfs below the image, then proves on a file of its own that a flush now fails.
  // Returns what went wrong, or nothing.
  std::optional<std::string> break_flushes() {
    const std::string fill = (disk_->backing() / "fill").string();
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create the filler: " + errno_text();
    const std::vector<char> zeros(64 << 10, 0);
    int err = 0;
    while (err == 0) {
      if (::write(fd, zeros.data(), zeros.size()) < 0 && errno != EINTR) err = errno;
    }
    ::close(fd);
    if (err != ENOSPC) return "filling the tmpfs ended with " + std::string(std::strerror(err));

    const std::string probe = (path() / ".flush-probe").string();
    const int p = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (p < 0) return "cannot create the probe: " + errno_text();
    const bool written = ::write(p, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
    const bool flushed = ::fsync(p) == 0;
    ::close(p);
    ::unlink(probe.c_str());
    if (!written) return "the probe could not even be written";
    if (flushed) return "a flush still succeeds on the full disk";
    return std::nullopt;
  }

 private:
  static std::string errno_text() { return std::strerror(errno); }

  std::unique_ptr<ScratchDisk> disk_;
};

}  // namespace hand::test
