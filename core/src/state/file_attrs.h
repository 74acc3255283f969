#pragma once
// What a file carries besides its bytes, given from one file to the file that takes its place:
// owner and group, extended attributes (the POSIX ACL among them) and times. Each keeps what the
// system permits and the target file system takes, and drops the rest silently, as `mv` does.
#include <sys/stat.h>

namespace hand {

// Gives `fd` the owner and group of `of`; where the owner cannot be given (not root, another
// user's file), at least the group. True only when both were kept.
bool keep_owner_and_group(int fd, const struct stat& of);

// Copies every extended attribute of `from` to `to` that `to` takes. An access ACL that `to`
// inherited from its folder and `from` does not have is removed, so that the mode alone speaks.
void copy_xattrs(int from, int to);

// Gives `fd` the access and modification times of `of`, to the nanosecond.
void keep_times(int fd, const struct stat& of);

}  // namespace hand
