#pragma once
// A new file that takes the place of an existing one (a whole-file write, a received file)
// takes over what belonged to the old one: its owner and group where the process may set them,
// and its permission bits. It is given them before any data goes in, so that the new content is
// never open to more users than the old file let in.
#include <sys/stat.h>
#include <sys/types.h>

#include <system_error>

namespace hand {

// Whether the process, by its effective ids, may write the existing file `name` in `dir_fd`
// (AT_FDCWD with a path works too). Replacing a file the user could not write in place is
// refused, as cp and editors refuse it; a link is judged by itself, never followed.
std::error_code check_may_replace(int dir_fd, const char* name);

// The mode to create the new file with: the replaced file's permission bits, or, without
// one (null), what any new file gets (0666 less the umask, which the system applies).
mode_t creation_mode(const struct stat* replaced);

// Gives the new file open at `fd` the owner, group and permission bits of `replaced` (set-id
// bits dropped, as a write drops them). Owner and group are kept where the process may set
// them (root; the owner for a group it belongs to); elsewhere the file stays the process's,
// as it does for `cp -p` run by another user. Failures are ignored: the file was created with
// no more permission than `creation_mode` gives.
void take_over(int fd, const struct stat& replaced);

}  // namespace hand
