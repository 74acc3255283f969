#include "ops/move_delete.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "ops/dir_walk.h"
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

// Copies a regular file into a temporary file beside the target, flushed to disk before it is
// renamed into place (the source goes away next). Never follows a link at either end.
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
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(src.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all(tmp.fd.get(), buffer.data(), static_cast<std::size_t>(n))) return fail(errno);
  }
  ::fchmod(tmp.fd.get(), st.st_mode & 0777);
  if (const std::error_code ec = flush_and_close(tmp.fd.release())) return fail(ec.value());
  if (::renameat2(to.dir.get(), tmp.name.c_str(), to.dir.get(), to.name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0) {
    return fail(errno);
  }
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
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(resolved));
  if (auto e = check_remove(scope, path)) return std::move(*e);
  if (!std::holds_alternative<Facts>(own_facts(path))) return missing(path);

  if (auto why = move_to_trash(path)) return OpError{MSG_TRASH_FAILED + lossy_utf8(*why), "io"};
  return Json::object({{"path", path_to_string(path)}, {"trashed", true}});
}

}  // namespace hand
