#include "term/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hand {

namespace {

std::string error_text(int err) { return std::system_category().message(err); }

}  // namespace

bool set_pty_size(int master_fd, int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  return ::ioctl(master_fd, TIOCSWINSZ, &ws) == 0;
}

std::variant<OpenedPty, std::string> open_pty(int rows, int cols) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error_text(errno);
  char name[128];
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0 ||
      !set_pty_size(fd, rows, cols)) {
    const int err = errno;
    ::close(fd);
    return error_text(err);
  }
  return OpenedPty{fd, name};
}

std::variant<SpawnedProcess, std::string> spawn_pty_shell(const std::string& slave_path,
                                                          const std::filesystem::path& cwd,
                                                          const std::vector<std::string>& env) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(cwd.native())) return error_text(EINVAL);
  for (const auto& e : env) {
    if (has_nul(e)) return error_text(EINVAL);
  }
  const char* shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";

  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  // Opened after setsid (the spawn sets the session up before the file actions), so the slave
  // becomes the new session's controlling terminal.
  ::posix_spawn_file_actions_addopen(&fa, 0, slave_path.c_str(), O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&fa, 0, 1);
  ::posix_spawn_file_actions_adddup2(&fa, 0, 2);
  ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto started = spawn_session({shell}, env, fa);
  ::posix_spawn_file_actions_destroy(&fa);
  if (const int* err = std::get_if<int>(&started)) return error_text(*err);
  return std::get<SpawnedProcess>(started);
}

int write_unless_stalled(int fd, std::string_view& bytes, std::chrono::steady_clock::duration stall) {
  auto until = std::chrono::steady_clock::now() + stall;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      until = std::chrono::steady_clock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return EAGAIN;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0 && errno != EINTR) return errno;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) return EIO;
  }
  return 0;
}

}  // namespace hand
