#pragma once
// A small file system of a test's own, unmounted at the end (also after a failed test): a
// tmpfs, or an ext4 image lying on a tmpfs of its own and mounted through a loop device. Needs
// root (and loop devices for ext4); `unavailable` tells why not.
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace hand::test {

class ScratchDisk {
 public:
  // A tmpfs of `bytes`.
  static std::unique_ptr<ScratchDisk> tmpfs(std::uint64_t bytes) {
    std::unique_ptr<ScratchDisk> d(new ScratchDisk());
    d->unavailable_ = d->make_tmpfs(bytes);
    return d;
  }
  // An ext4 file system of `bytes` in blocks of `block_size`, without a journal, its image on a
  // tmpfs of `backing_bytes` (0: room for the whole image); mounted in the temporary folder, or
  // in `base` when one is given.
  static std::unique_ptr<ScratchDisk> ext4(std::uint64_t bytes, int block_size = 4096, std::uint64_t backing_bytes = 0,
                                           const std::filesystem::path& base = {}) {
    std::unique_ptr<ScratchDisk> d(new ScratchDisk(base));
    d->unavailable_ = d->make_ext4_disk(bytes, block_size, backing_bytes == 0 ? bytes + (1 << 20) : backing_bytes);
    return d;
  }

  ~ScratchDisk() {
    for (const std::filesystem::path* p : {&disk_, &back_}) {
      if (p->empty() || !mounted(*p)) continue;
      // A descriptor still open below it must not leave the mount behind.
      if (::umount2(p->c_str(), 0) != 0) ::umount2(p->c_str(), MNT_DETACH);
    }
  }
  ScratchDisk(const ScratchDisk&) = delete;
  ScratchDisk& operator=(const ScratchDisk&) = delete;

  // Why no such disk could be made here; none when it is mounted.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  // The mounted file system.
  const std::filesystem::path& path() const { return disk_; }
  // The tmpfs that holds an ext4 image (empty for a tmpfs disk).
  const std::filesystem::path& backing() const { return back_; }

 private:
  explicit ScratchDisk(const std::filesystem::path& base = {}) : tmp_("scratch_disk", base) {}

  static std::string errno_text() { return std::strerror(errno); }

  static bool mounted(const std::filesystem::path& p) {
    struct stat here {}, above {};
    return ::stat(p.c_str(), &here) == 0 && ::stat(p.parent_path().c_str(), &above) == 0 && here.st_dev != above.st_dev;
  }

  static std::optional<std::string> mount_tmpfs(const std::filesystem::path& at, std::uint64_t bytes, const char* mode) {
    const std::string size = "size=" + std::to_string(bytes) + ",mode=" + mode;
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (size + ",huge=never").c_str()) != 0 &&
        ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      return "cannot mount a tmpfs: " + errno_text();
    }
    return std::nullopt;
  }

  std::optional<std::string> make_tmpfs(std::uint64_t bytes) {
    if (::geteuid() != 0) return "mounting a file system needs root";
    disk_ = tmp_.path() / "disk";
    std::filesystem::create_directory(disk_);
    return mount_tmpfs(disk_, bytes, "0755");
  }

  static std::optional<std::string> run_mkfs(const std::string& image, int block_size) {
    const char* const candidates[] = {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"};
    const char* mkfs = nullptr;
    for (const char* c : candidates) {
      if (::access(c, X_OK) == 0) mkfs = c;
    }
    if (mkfs == nullptr) return "mkfs.ext4 (e2fsprogs) is not installed";
    // No journal and no lazy initialisation, so that nothing writes on its own later; inodes of
    // 256 bytes (not the 128 of a small disk) keep times to the nanosecond and room for
    // extended attributes.
    std::vector<std::string> args = {mkfs, "-q", "-F", "-b", std::to_string(block_size), "-I", "256", "-m", "0",
                                     "-O", "^has_journal", "-E", "nodiscard,lazy_itable_init=0", image};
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

  std::optional<std::string> make_ext4_disk(std::uint64_t bytes, int block_size, std::uint64_t backing_bytes) {
    if (::geteuid() != 0) return "mounting a file system needs root";
    back_ = tmp_.path() / "back";
    disk_ = tmp_.path() / "disk";
    std::filesystem::create_directory(back_);
    std::filesystem::create_directory(disk_);
    if (auto e = mount_tmpfs(back_, backing_bytes, "0700")) return e;
    const std::string image = (back_ / "ext4.img").string();
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (fd >= 0) ::close(fd);
        return "cannot make the image: " + errno_text();
      }
      ::close(fd);
    }
    if (auto e = run_mkfs(image, block_size)) return e;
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

  TempFolder tmp_;
  std::filesystem::path back_, disk_;
  std::optional<std::string> unavailable_;
};

}  // namespace hand::test
