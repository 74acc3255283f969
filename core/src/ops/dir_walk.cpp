#include "ops/dir_walk.h"

#include "state/fs_values.h"
#include "util/clock.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

namespace hand {

namespace fs = std::filesystem;

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code errno_error(int e) { return std::error_code(e, std::system_category()); }

namespace {

constexpr int DIR_PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Names of an absolute path; none for a relative path, a NUL or a ".." (resolved paths have none).
bool path_names(const fs::path& abs, std::vector<std::string>& out) {
  const std::string& s = abs.native();
  if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) return false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string::npos) end = s.size();
    std::string name = s.substr(pos, end - pos);
    if (name == "..") return false;
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    pos = end + 1;
  }
  return true;
}

// Why `name` in `dir` could not be opened as a folder: a link is ELOOP; a file standing where a
// folder is needed is "already exists" when folders are being made, else "not a folder".
int refusal_of(int dir_fd, const std::string& name, int open_errno, bool create) {
  if (open_errno != ENOTDIR && open_errno != ELOOP) return open_errno;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return open_errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISDIR(st.st_mode)) return create ? EEXIST : ENOTDIR;
  return open_errno;
}

FsResult<UniqueFd> open_child(int dir_fd, const std::string& name, int flags, bool create) {
  int fd = ::openat(dir_fd, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return errno_error(errno);
    fd = ::openat(dir_fd, name.c_str(), flags);
  }
  if (fd < 0) return errno_error(refusal_of(dir_fd, name, errno, create));
  return UniqueFd(fd);
}

}  // namespace

ParentAndName split_last(const fs::path& abs) {
  std::string s = abs.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return {fs::path(), s};
  if (slash + 1 == s.size()) return {fs::path(s), std::string()};  // "/"
  return {fs::path(slash == 0 ? std::string("/") : s.substr(0, slash)), s.substr(slash + 1)};
}

FsResult<UniqueFd> open_dir_nofollow(const fs::path& abs, bool create) {
  std::vector<std::string> names;
  if (!path_names(abs, names)) return errno_error(EINVAL);
  UniqueFd current(::open("/", DIR_PATH_FLAGS));
  if (current.get() < 0) return errno_error(errno);
  for (const auto& name : names) {
    auto next = open_child(current.get(), name, DIR_PATH_FLAGS, create);
    if (auto* e = std::get_if<std::error_code>(&next)) return *e;
    current = std::get<UniqueFd>(std::move(next));
  }
  return current;
}

FsResult<UniqueFd> open_dir_for_listing(const fs::path& abs) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto [parent, name] = split_last(abs);
  if (name.empty()) {
    if (abs.native().empty() || abs.native().front() != '/') return errno_error(EINVAL);
    const int fd = ::open("/", flags);
    if (fd < 0) return errno_error(errno);
    return UniqueFd(fd);
  }
  auto dir = open_dir_nofollow(parent, false);
  if (auto* e = std::get_if<std::error_code>(&dir)) return *e;
  return open_child(std::get<UniqueFd>(dir).get(), name, flags, false);
}

Facts facts_of(const struct stat& st) {
  Facts f;
  f.mode = st.st_mode;
  f.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  const auto sec = st.st_mtim.tv_sec;
  if (sec >= 0) f.mtime_ms = static_cast<std::uint64_t>(sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1000000);
  return f;
}

FsResult<Facts> facts_at(int dir_fd, const std::string& name) {
  struct stat st {};
  const int r = name.empty() ? ::fstatat(dir_fd, "", &st, AT_EMPTY_PATH)
                             : ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return errno_error(errno);
  return facts_of(st);
}

FsResult<Facts> own_facts(const fs::path& abs) {
  const auto [parent, name] = split_last(abs);
  auto dir = open_dir_nofollow(name.empty() ? abs : parent, false);
  if (auto* e = std::get_if<std::error_code>(&dir)) return *e;
  return facts_at(std::get<UniqueFd>(dir).get(), name);
}

FsResult<TempFile> create_temp_beside(int dir_fd, const std::string& target_name, mode_t mode) {
  static std::atomic<std::uint64_t> sequence{0};
  for (int attempt = 0;; ++attempt) {
    std::string name = hidden_name_beside(
        target_name, ".tembrel-" + std::to_string(now_ms()) + "-" + std::to_string(sequence.fetch_add(1)) + ".tmp");
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST || attempt >= 100) return errno_error(errno);
  }
}

OpError not_a_regular_file(const fs::path& path) {
  return OpError{lossy_utf8(path.native()) + " 不是普通文件(是管道、套接字或设备),不能读写", "bad_request"};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace hand
