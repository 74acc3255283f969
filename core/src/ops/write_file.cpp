#include "ops/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "ops/dir_walk.h"
#include "state/atomic_file.h"
#include "state/fs_values.h"
#include "state/replaced_file.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

const char* const MSG_NO_CONTENT = "缺少 content";
const char* const MSG_TOO_BIG = "内容太大(最多 8MB);大文件请先写到工作区再用 computer_copy 复制过去";
const char* const MSG_IS_FOLDER = " 是文件夹";

OpError bad_request(std::string message) { return OpError{std::move(message), "bad_request"}; }

std::optional<OpError> append_to(int dir_fd, const fs::path& path, const std::string& name, const std::string& content) {
  // O_NONBLOCK: a FIFO put there since the check must not hang the open; fstat then refuses it.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd.get() < 0) return map_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return map_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file(path);
  if (!write_all(fd.get(), content.data(), content.size())) return map_errno(errno);
  if (::close(fd.release()) != 0) return map_errno(errno);
  return std::nullopt;
}

// The target is replaced in one rename, so a reader sees the old or the new whole content.
std::optional<OpError> replace_whole(int dir_fd, const std::string& name, const std::string& content) {
  struct stat old {};
  const bool replacing = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // A file the user may not write in place is not replaced either (nor is anything changed).
  if (replacing) {
    if (const std::error_code ec = check_may_replace(dir_fd, name.c_str())) return map_io_error(ec);
  }
  auto created = create_temp_beside(dir_fd, name, creation_mode(replacing ? &old : nullptr));
  if (auto* e = std::get_if<std::error_code>(&created)) return map_io_error(*e);
  TempFile tmp = std::get<TempFile>(std::move(created));
  const auto fail = [&](int err) {
    tmp.fd.reset();
    ::unlinkat(dir_fd, tmp.name.c_str(), 0);
    return map_errno(err);
  };
  // The replaced file's owner, group and permission bits, before any of the new content.
  if (replacing) take_over(tmp.fd.get(), old);
  // Flushed before the rename: content the disk could not take must not replace the old file.
  if (const std::error_code ec = write_synced_and_close(tmp.fd.release(), content)) return fail(ec.value());
  if (::renameat(dir_fd, tmp.name.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  return std::nullopt;
}

}  // namespace

Outcome<Json> write_file(const AccessScope& scope, const Json& args) {
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(resolved));
  if (auto e = check_write(scope, path)) return std::move(*e);
  const Json* content = member(args, "content");
  if (content == nullptr || !content->is_string()) return bad_request(MSG_NO_CONTENT);
  const std::string& text = content->get_ref<const std::string&>();
  if (text.size() > WRITE_MAX_BYTES) return bad_request(MSG_TOO_BIG);

  const auto [parent, name] = split_last(path);
  std::optional<Facts> old;
  if (auto f = own_facts(path); auto* ok = std::get_if<Facts>(&f)) old = *ok;
  if (name.empty() || (old && old->is_dir())) return bad_request(path_to_string(path) + MSG_IS_FOLDER);
  if (old && !old->is_regular() && !old->is_link()) return not_a_regular_file(path);

  auto dir = open_dir_nofollow(parent, true);
  if (auto* e = std::get_if<std::error_code>(&dir)) return map_io_error(*e);
  const int dir_fd = std::get<UniqueFd>(dir).get();
  const auto failed = arg_flag(args, "append") ? append_to(dir_fd, path, name, text) : replace_whole(dir_fd, name, text);
  if (failed) return *failed;

  std::uint64_t size = 0;
  if (auto f = facts_at(dir_fd, name); auto* ok = std::get_if<Facts>(&f)) size = ok->size;
  return Json::object({{"path", path_to_string(path)}, {"size", size}});
}

Outcome<Json> make_dir(const AccessScope& scope, const Json& args) {
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(resolved));
  if (auto e = check_write(scope, path)) return std::move(*e);
  auto dir = open_dir_nofollow(path, true);
  if (auto* e = std::get_if<std::error_code>(&dir)) return map_io_error(*e);
  return Json::object({{"path", path_to_string(path)}});
}

}  // namespace hand
