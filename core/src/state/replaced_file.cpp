#include "state/replaced_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hand {

std::error_code check_may_replace(int dir_fd, const char* name) {
  if (::faccessat(dir_fd, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return {};
  int err = errno;
  // A sandbox that does not know the newer call answers EPERM for it; where the real ids are
  // the effective ones the older call asks the same question.
  if ((err == EPERM || err == ENOSYS) && ::getuid() == ::geteuid() && ::getgid() == ::getegid()) {
    if (::faccessat(dir_fd, name, W_OK, 0) == 0) return {};
    err = errno;
  }
  return {err, std::system_category()};
}

mode_t creation_mode(const struct stat* replaced) { return replaced != nullptr ? (replaced->st_mode & 0777) : 0666; }

void take_over(int fd, const struct stat& replaced) {
  // Owner and group together, else the group alone (an owner may hand its file to a group it
  // is in); the mode comes last, since a change of owner may clear bits.
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
  (void)::fchmod(fd, replaced.st_mode & 0777);
}

}  // namespace hand
