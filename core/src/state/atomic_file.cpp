#include "state/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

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

bool flush_counts_as_done(int err) {
  // A file system that has nothing to flush to (no flush support) keeps the data as well as it
  // ever will; every other failure may have lost what was written.
  return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP;
}

std::error_code flush_and_close(int fd) {
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (!flush_counts_as_done(errno)) err = errno;
    break;
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return {err, std::system_category()};
  return {};
}

std::error_code write_synced_and_close(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {err, std::system_category()};
    }
    done += static_cast<std::size_t>(w);
  }
  // Flushed before any rename, so that a crash or a disk that cannot take the data never puts
  // an empty or lost file in place of the old one.
  return flush_and_close(fd);
}

std::error_code write_file_synced(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::system_category()};
  if (const std::error_code ec = write_synced_and_close(fd, data)) {
    ::unlink(path.c_str());
    return ec;
  }
  return {};
}

namespace {

// The process id of a temporary name "{prefix}{pid}.{n}.tmp", or none for any other name.
std::optional<long> temporary_owner(std::string_view name) {
  static constexpr std::string_view PREFIXES[] = {".config.json.", "pending-events.", "jobs-running."};
  for (const std::string_view prefix : PREFIXES) {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view pid = rest.substr(0, dot);
    const std::string_view n = rest.substr(dot + 1);
    auto all_digits = [](std::string_view s) {
      return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!all_digits(pid) || !all_digits(n) || pid.size() > 9) return std::nullopt;
    return std::stol(std::string(pid));
  }
  return std::nullopt;
}

bool process_runs(long pid) {
  if (pid <= 0) return true;  // no process of ours: leave it alone
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_stale_temporary_files(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  const int dir_fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto pid = temporary_owner(name);
    if (!pid || process_runs(*pid)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

void write_json_atomically(CoreState& core, const fs::path& target, const Json& value, std::uint64_t n) {
  const fs::path tmp = temporary_path(target, n);
  if (write_file_synced(tmp, to_json_text(value))) return;
  std::lock_guard lock(core.file_locks_mu);
  std::uint64_t& last = core.file_locks[target.string()];
  if (n > last && ::rename(tmp.c_str(), target.c_str()) == 0) {
    last = n;
  } else {
    ::unlink(tmp.c_str());
  }
}

}  // namespace hand
