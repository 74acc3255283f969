#pragma once
// A real file system whose writes succeed while its flushes fail, as on a full thin disk or a
// disk going away: a small ext4 image on a tiny tmpfs, mounted through a loop device. Once
// `break_flushes` has filled the tmpfs, new data still lands in ext4's page cache, but
// writing it back to the image fails, so fsync reports ENOSPC or EIO. Unmounted at the end,
// also after a failed test. Needs root and loop devices; `unavailable` tells why not.
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace hand::test {

class FailingFlushDisk {
 public:
  FailingFlushDisk() { unavailable_ = make(); }
  ~FailingFlushDisk() {
    for (const std::filesystem::path* p : {&disk_, &back_}) {
      if (!mounted(*p)) continue;
      // A descriptor still open below it must not leave the mount behind.
      if (::umount2(p->c_str(), 0) != 0) ::umount2(p->c_str(), MNT_DETACH);
    }
  }
  FailingFlushDisk(const FailingFlushDisk&) = delete;
  FailingFlushDisk& operator=(const FailingFlushDisk&) = delete;

  // Why no such disk could be made here; none when it is mounted.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  // The mounted ext4 folder.
  const std::filesystem::path& path() const { return disk_; }

  // Fills the tmpfs below the image, then proves on a file of its own that a flush now fails.
  // Returns what went wrong, or nothing.
  std::optional<std::string> break_flushes() {
    const std::string fill = (back_ / "fill").string();
    const int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create the filler: " + errno_text();
    const std::vector<char> zeros(64 << 10, 0);
    int err = 0;
    while (err == 0) {
      if (::write(fd, zeros.data(), zeros.size()) < 0 && errno != EINTR) err = errno;
    }
    ::close(fd);
    if (err != ENOSPC) return "filling the tmpfs ended with " + std::string(std::strerror(err));

    const std::string probe = (disk_ / ".flush-probe").string();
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

  static bool mounted(const std::filesystem::path& p) {
    struct stat here {}, above {};
    return ::stat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &above) == 0 && here.st_dev != above.st_dev;
  }

  static std::optional<std::string> make_ext4(const std::string& image) {
    const char* const candidates[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};
    const char* mkfs = nullptr;
    for (const char* c : candidates) {
      if (::access(c, X_OK) == 0) mkfs = c;
    }
    if (mkfs == nullptr) return "mkfs.ext4 (e2fsprogs) is not installed";
    // Blocks of the tmpfs page size, so that a free block never shares a page that is already
    // there; no journal and no lazy initialisation, so that nothing writes on its own later.
    std::vector<std::string> args = {mkfs, "-q", "-F", "-b", "4096", "-m", "0", "-O", "^has_journal",
                                     "-E", "nodiscard,lazy_itable_init=0", image};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, mkfs, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot run mkfs.ext4: " + std::string(std::strerror(spawned));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "mkfs.ext4 failed";
    return std::nullopt;
  }

  // A free loop device bound to `image`, open in `device_fd`. Autoclear frees it at the last
  // close: keep it open until the mount holds it.
  static std::optional<std::string> attach_loop(int image_fd, std::string& device, int& device_fd) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return "no loop devices (/dev/loop-control: " + errno_text() + ")";
    std::optional<std::string> failure = "no free loop device";
    // Another process may take the free device first.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        failure = "no free loop device: " + errno_text();
        break;
      }
      device = "/dev/loop" + std::to_string(n);
      const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        failure = "cannot open " + device + ": " + errno_text();
        break;
      }
      loop_config config {};
      config.fd = static_cast<std::uint32_t>(image_fd);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        device_fd = fd;
        failure.reset();
        break;
      }
      const int err = errno;
      ::close(fd);
      if (err != EBUSY) {
        failure = "cannot bind " + device + ": " + std::string(std::strerror(err));
        break;
      }
    }
    ::close(control);
    return failure;
  }

  std::optional<std::string> make() {
    if (::geteuid() != 0) return "mounting a file system needs root";
    back_ = tmp_.path() / "back";
    disk_ = tmp_.path() / "disk";
    std::filesystem::create_directory(back_);
    std::filesystem::create_directory(disk_);
    if (::mount("tmpfs", back_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700,huge=never") != 0 &&
        ::mount("tmpfs", back_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      return "cannot mount a tmpfs: " + errno_text();
    }
    const std::string image = (back_ / "ext4.img").string();
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) {
        if (fd >= 0) ::close(fd);
        return "cannot make the image: " + errno_text();
      }
      ::close(fd);
    }
    if (auto e = make_ext4(image)) return e;
    const int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd < 0) return "cannot open the image: " + errno_text();
    std::string device;
    int device_fd = -1;
    auto failure = attach_loop(image_fd, device, device_fd);
    ::close(image_fd);
    if (failure) return failure;
    const bool ok = ::mount(device.c_str(), disk_.c_str(), "ext4", MS_NOSUID | MS_NODEV, "errors=continue,noinit_itable") == 0;
    const int err = errno;
    ::close(device_fd);  // the mount holds the device now; without it this frees it
    if (!ok) return "cannot mount ext4 from " + device + ": " + std::strerror(err);
    return std::nullopt;
  }

  TempFolder tmp_{"flush_disk"};
  std::filesystem::path back_, disk_;
  std::optional<std::string> unavailable_;
};

}  // namespace hand::test
