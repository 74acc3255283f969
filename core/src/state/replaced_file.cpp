#include "state/replaced_file.h"

#include "state/file_attrs.h"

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
  // The mode comes last, since a change of owner may clear bits.
  keep_owner_and_group(fd, replaced);
  (void)::fchmod(fd, replaced.st_mode & 0777);
}

}  // namespace hand
