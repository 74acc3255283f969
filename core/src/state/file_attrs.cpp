#include "state/file_attrs.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace hand {

namespace {

const char* const ACCESS_ACL = "system.posix_acl_access";

// The names of a file's extended attributes, NUL-separated; empty when it has none or they
// cannot be read. Retried when they grow between the two calls.
std::vector<char> xattr_names(int fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) return {};
    std::vector<char> names(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

bool xattr_value(int fd, const char* name, std::vector<char>& value) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    if (size == 0) {
      value.clear();
      return true;
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

}  // namespace

bool keep_owner_and_group(int fd, const struct stat& of) {
  if (::fchown(fd, of.st_uid, of.st_gid) == 0) return true;
  // The owner is not ours to give; the group is, where we belong to it.
  const int group_only = ::fchown(fd, static_cast<uid_t>(-1), of.st_gid);
  (void)group_only;
  return false;
}

void copy_xattrs(int from, int to) {
  const std::vector<char> names = xattr_names(from);
  bool has_acl = false;
  std::vector<char> value;
  for (std::size_t pos = 0; pos < names.size();) {
    const char* name = names.data() + pos;
    const std::size_t len = ::strnlen(name, names.size() - pos);
    pos += len + 1;
    if (len == 0) continue;
    if (std::strcmp(name, ACCESS_ACL) == 0) has_acl = true;
    // One the target refuses (no such namespace, too large, not permitted) is no failure.
    if (xattr_value(from, name, value)) ::fsetxattr(to, name, value.data(), value.size(), 0);
  }
  if (!has_acl) ::fremovexattr(to, ACCESS_ACL);
}

void keep_times(int fd, const struct stat& of) {
  const struct timespec times[2] = {of.st_atim, of.st_mtim};
  ::futimens(fd, times);
}

}  // namespace hand
