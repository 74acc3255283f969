#include "ops/move_delete.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ops/dir_walk.h"
#include "state/file_attrs.h"
#include "ops/trash.h"
#include "state/atomic_file.h"
#include "state/fs_values.h"
#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

const char* const MSG_MISSING = " 不存在";
const char* const MSG_INTO_ITSELF = "不能把文件夹移到它自己里面";
const char* const MSG_EXISTS = " 已经存在";
const char* const MSG_TRASH_FAILED = "没能移到废纸篓 / 回收站:";
const char* const MSG_ALREADY_TRASHED = "它已经在废纸篓里了,不能再移进废纸篓";

OpError missing(const fs::path& p) { return OpError{path_to_string(p) + MSG_MISSING, "not_found"}; }
OpError already_there(const fs::path& p) { return OpError{path_to_string(p) + MSG_EXISTS, "exists"}; }

struct Place {
  UniqueFd dir;
  std::string name;
};

// The opened folder of a path and its last name; a path without a name ("/") is refused.
FsResult<Place> open_place(const fs::path& path, bool create_parents) {
  auto [parent, name] = split_last(path);
  if (name.empty()) return errno_error(EBUSY);
  auto dir = open_dir_nofollow(parent, create_parents);
  if (auto* e = std::get_if<std::error_code>(&dir)) return *e;
  return Place{std::get<UniqueFd>(std::move(dir)), std::move(name)};
}

// Reads [from, to) of `src` into the same place of `dst`; stops early at the end of the file.
int copy_range(int src, int dst, off_t from, off_t to, std::vector<char>& buffer) {
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(src, buffer.data(), want, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(dst, buffer.data() + done, static_cast<std::size_t>(n - done), from + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
    from += n;
  }
  return 0;
}

// Copies only the data of `src` into the empty `dst`, at the same offsets: holes stay holes, so
// the copy takes no more room than the file does. 0, or the errno of the failure.
int copy_data(int src, int dst) {
  std::vector<char> buffer(1 << 20);
  off_t pos = 0;
  for (;;) {
    const off_t data = ::lseek(src, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      // A file system that cannot tell its holes: all of it is data.
      if (errno != EINVAL || pos != 0) return errno;
      if (const int e = copy_range(src, dst, 0, std::numeric_limits<off_t>::max(), buffer)) return e;
      break;
    }
    const off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) return errno;
    if (const int e = copy_range(src, dst, data, hole, buffer)) return e;
    pos = hole;
  }
  struct stat st {};
  if (::fstat(src, &st) != 0) return errno;
  if (::ftruncate(dst, st.st_size) != 0) return errno;  // a hole at the end, too
  return 0;
}

// Copies a regular file into a temporary file beside the target, flushed to disk before it is
// renamed into place (the source goes away next), with what a rename would have kept: owner
// and group where permitted, extended attributes the target takes, the mode and the times.
// Never follows a link at either end.
std::optional<OpError> copy_file_over(const Place& from, const Place& to, const fs::path& from_path, bool overwrite) {
  UniqueFd src(::openat(from.dir.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.get() < 0) return map_errno(errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return map_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file(from_path);
  auto created = create_temp_beside(to.dir.get(), to.name, 0600);
  if (auto* e = std::get_if<std::error_code>(&created)) return map_io_error(*e);
  TempFile tmp = std::get<TempFile>(std::move(created));
  const auto fail = [&](int err) {
    tmp.fd.reset();
    ::unlinkat(to.dir.get(), tmp.name.c_str(), 0);
    return map_errno(err);
  };
  if (const int e = copy_data(src.get(), tmp.fd.get())) return fail(e);
  // Owner first (a change of owner clears set-id bits), the mode after the ACL it agrees with,
  // the times last.
  const bool owner_kept = keep_owner_and_group(tmp.fd.get(), st);
  copy_xattrs(src.get(), tmp.fd.get());
  ::fchmod(tmp.fd.get(), st.st_mode & (owner_kept ? 07777 : 0777));
  keep_times(tmp.fd.get(), st);
  if (const std::error_code ec = flush_and_close(tmp.fd.release())) return fail(ec.value());
  if (::renameat2(to.dir.get(), tmp.name.c_str(), to.dir.get(), to.name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0) {
    return fail(errno);
  }
  return std::nullopt;
}

// Where the named path itself lies when its last name is a link: the folder above resolved,
// the name kept. None when the path ends in no name.
std::optional<fs::path> own_place(const AccessScope& scope, const std::string& text) {
  auto named = absolute_user_path(scope, text);
  const fs::path* p = std::get_if<fs::path>(&named);
  if (p == nullptr) return std::nullopt;
  const fs::path name = p->filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = resolve_through_links(p->parent_path());
  if (auto* f = std::get_if<fs::path>(&folder)) return *f / name;
  return std::nullopt;
}

}  // namespace

Outcome<Json> move_path(const AccessScope& scope, const Json& args) {
  const bool overwrite = arg_flag(args, "overwrite");
  auto resolved_from = resolve_user_path(scope, arg_text(args, "from"));
  if (auto* e = std::get_if<OpError>(&resolved_from)) return std::move(*e);
  auto resolved_to = resolve_user_path(scope, arg_text(args, "to"));
  if (auto* e = std::get_if<OpError>(&resolved_to)) return std::move(*e);
  const fs::path from = std::get<fs::path>(std::move(resolved_from));
  fs::path to = std::get<fs::path>(std::move(resolved_to));
  if (auto e = check_remove(scope, from)) return std::move(*e);
  if (!std::holds_alternative<Facts>(own_facts(from))) return missing(from);

  const std::string from_name = split_last(from).name;
  const auto to_facts = own_facts(to);
  if (const auto* f = std::get_if<Facts>(&to_facts); f != nullptr && f->is_dir() && !from_name.empty()) {
    // Into the folder, under the source's name; that name may itself be a link, so the
    // final target is resolved and judged again.
    auto final_target = resolve_through_links(to / from_name);
    if (auto* e = std::get_if<std::error_code>(&final_target)) return map_io_error(*e);
    to = std::get<fs::path>(std::move(final_target));
  }
  if (auto e = check_write(scope, to)) return std::move(*e);
  if (path_within(to, from)) return OpError{MSG_INTO_ITSELF, "bad_request"};
  // A link (dangling or not) standing at the target is something there, too.
  if (std::holds_alternative<Facts>(own_facts(to)) && !overwrite) return already_there(to);

  auto to_place = open_place(to, true);
  if (auto* e = std::get_if<std::error_code>(&to_place)) return map_io_error(*e);
  auto from_place = open_place(from, false);
  if (auto* e = std::get_if<std::error_code>(&from_place)) return map_io_error(*e);
  const Place& src = std::get<Place>(from_place);
  const Place& dst = std::get<Place>(to_place);

  // Without "overwrite" nothing is ever replaced, also not what appeared since the check.
  if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0) {
    const int rename_errno = errno;
    if (rename_errno == EEXIST && !overwrite) return already_there(to);
    auto now = facts_at(src.dir.get(), src.name);
    const auto* f = std::get_if<Facts>(&now);
    if (f == nullptr || !f->is_regular()) return map_errno(rename_errno, FsStep::replace);
    if (auto e = copy_file_over(src, dst, from, overwrite)) {
      if (e->code == "exists" && !overwrite) return already_there(to);
      return std::move(*e);
    }
    if (::unlinkat(src.dir.get(), src.name.c_str(), 0) != 0) return map_errno(errno);
  }
  return Json::object({{"from", path_to_string(from)}, {"to", path_to_string(to)}});
}

Outcome<Json> trash_path(const AccessScope& scope, const Json& args) {
  const std::string text = arg_text(args, "path");
  auto resolved = resolve_user_path(scope, text);
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(resolved));
  if (auto e = check_remove(scope, path)) return std::move(*e);
  if (!std::holds_alternative<Facts>(own_facts(path))) return missing(path);
  // Trashed again, an item would restore into the trash and leave its first entry without it.
  // A link that lies in the trash is an item there too: following it would trash a live file.
  const auto place = own_place(scope, text);
  if (lies_in_a_trash(path) || (place && lies_in_a_trash(*place))) {
    return OpError{std::string(MSG_TRASH_FAILED) + MSG_ALREADY_TRASHED, "io"};
  }

  if (auto why = move_to_trash(path)) return OpError{MSG_TRASH_FAILED + lossy_utf8(*why), "io"};
  return Json::object({{"path", path_to_string(path)}, {"trashed", true}});
}

}  // namespace hand
