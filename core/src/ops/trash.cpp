#include "ops/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <variant>

#include <gio/gunixmounts.h>
#include <glib.h>

#include "ops/dir_walk.h"
#include "state/atomic_file.h"
#include "state/fs_values.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Against a folder that says "exists" to every name.
constexpr int MAX_NAMES = 10000;
constexpr const char* TRASH_ITSELF = "这是废纸篓自己的文件夹";

struct Trash {
  UniqueFd dir, info, files;
  fs::path topdir;  // empty for the home trash, whose info files hold absolute paths
};
using TrashOrWhy = std::variant<Trash, std::string>;

std::string failed(std::string_view what, int err) { return std::string(what) + ":" + sys_text(err); }

// A folder in `dir`, made 0700 when missing; never through a link.
FsResult<UniqueFd> open_or_make(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), DIR_FLAGS);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
    fd = ::openat(dir, name.c_str(), DIR_FLAGS);
  }
  if (fd < 0) return errno_error(errno);
  return UniqueFd(fd);
}

TrashOrWhy with_subfolders(UniqueFd dir, fs::path topdir) {
  auto info = open_or_make(dir.get(), "info");
  auto files = open_or_make(dir.get(), "files");
  for (const auto* sub : {&info, &files}) {
    if (const auto* e = std::get_if<std::error_code>(sub)) return failed("建不了废纸篓的 info / files 文件夹", e->value());
  }
  return Trash{std::move(dir), std::get<UniqueFd>(std::move(info)), std::get<UniqueFd>(std::move(files)), std::move(topdir)};
}

// The device of a path, or of the nearest folder above it that exists.
std::optional<dev_t> device_of_nearest(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    fs::path up = p.parent_path();
    if (up.empty() || up == p) return std::nullopt;
    p = std::move(up);
  }
}

TrashOrWhy home_trash(const fs::path& trash) {
  if (::g_mkdir_with_parents(trash.c_str(), 0700) != 0) return failed("建不了废纸篓 " + path_to_string(trash), errno);
  // The user's own setting may lead through links; the folders inside are opened without.
  UniqueFd dir(::open(trash.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failed("打不开废纸篓 " + path_to_string(trash), errno);
  return with_subfolders(std::move(dir), fs::path());
}

// The topmost folder above `folder` (absolute, link-free) on the same device.
fs::path top_of(fs::path folder, dev_t dev) {
  while (folder.has_relative_path()) {
    fs::path up = folder.parent_path();
    struct stat st {};
    if (::lstat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    folder = std::move(up);
  }
  return folder;
}

bool own_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

TrashOrWhy disk_trash(const fs::path& folder, dev_t dev) {
  const fs::path top = top_of(folder, dev);
  GUnixMountEntry* mount = ::g_unix_mount_at(top.c_str(), nullptr);
  const bool usable = mount != nullptr && !::g_unix_mount_is_system_internal(mount);
  if (mount != nullptr) ::g_unix_mount_free(mount);
  if (!usable) return path_to_string(top) + " 是系统自己的挂载点,那里没有废纸篓";
  auto opened = open_dir_nofollow(top, false);
  if (const auto* e = std::get_if<std::error_code>(&opened)) return failed("打不开 " + path_to_string(top), e->value());
  const UniqueFd top_fd = std::get<UniqueFd>(std::move(opened));
  const std::string uid = std::to_string(::geteuid());

  // The shared $topdir/.Trash only as a sticky folder, never a link, with a folder of our own.
  struct stat shared {};
  if (::fstatat(top_fd.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    UniqueFd shared_fd(::openat(top_fd.get(), ".Trash", DIR_FLAGS));
    if (shared_fd.get() >= 0) {
      auto mine = open_or_make(shared_fd.get(), uid);
      if (auto* fd = std::get_if<UniqueFd>(&mine); fd != nullptr && own_folder(fd->get())) {
        return with_subfolders(std::move(*fd), top);
      }
    }
  }
  auto mine = open_or_make(top_fd.get(), ".Trash-" + uid);
  if (const auto* e = std::get_if<std::error_code>(&mine)) {
    return failed(path_to_string(top) + " 上找不到也建不了废纸篓", e->value());
  }
  UniqueFd fd = std::get<UniqueFd>(std::move(mine));
  if (!own_folder(fd.get())) return path_to_string(top / (".Trash-" + uid)) + " 不是你自己的文件夹,不能当废纸篓用";
  return with_subfolders(std::move(fd), top);
}

bool same_file(int fd, const struct stat& item) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == item.st_dev && st.st_ino == item.st_ino;
}

// The n-th name (n from 1) for an item of this name: the name, then the number before the
// first dot ("a.2.txt") or at the end ("a.2"), as GIO names them.
std::string entry_name(const std::string& name, int n) {
  if (n == 1) return name;
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// Bytes other than ASCII letters, digits, "-._~" and "/" as %XX.
std::string escape_path(std::string_view path) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string local_time_now() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  char text[32];
  if (::localtime_r(&now, &local) == nullptr || ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
    return "9999-12-31T23:59:59";
  }
  return text;
}

// Without RENAME_NOREPLACE (some network and FUSE file systems), a look first.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// "/" or the top folder of a mount, a bind mount included.
bool mount_top(const fs::path& folder) {
  struct statx stx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (!folder.has_relative_path()) return true;
  struct stat here {}, above {};
  return ::lstat(folder.c_str(), &here) == 0 && ::lstat(folder.parent_path().c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

// The home trash's folder, when there is one.
std::optional<struct stat> home_trash_folder() {
  struct stat home {};
  if (::stat((fs::path(::g_get_user_data_dir()) / "Trash").c_str(), &home) != 0) return std::nullopt;
  return home;
}

// Whether a link-free folder is a trash: the home trash, or $topdir/.Trash-$uid or
// $topdir/.Trash/$uid at the top of a mount, of any user.
bool is_trash(const fs::path& folder, const std::optional<struct stat>& home) {
  struct stat st {};
  if (home && ::lstat(folder.c_str(), &st) == 0 && st.st_dev == home->st_dev && st.st_ino == home->st_ino) return true;
  const std::string name = folder.filename().native();
  if (name.starts_with(".Trash-") && all_digits(name.substr(7)) && mount_top(folder.parent_path())) return true;
  const fs::path shared = folder.parent_path();
  return all_digits(name) && shared.filename() == ".Trash" && mount_top(shared.parent_path());
}

bool files_or_info(const fs::path& folder) { return folder.filename() == "files" || folder.filename() == "info"; }

// A trash, its files/ or info/, or the shared $topdir/.Trash, whoever's: taken away, a trash
// would lose its entries and show up as an entry of another.
bool is_trash_folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto home = home_trash_folder();
  if (is_trash(path, home) || (files_or_info(path) && is_trash(path.parent_path(), home))) return true;
  return path.filename() == ".Trash" && mount_top(path.parent_path());
}

}  // namespace

bool lies_in_a_trash(const fs::path& path) {
  const auto home = home_trash_folder();
  // Each folder above the item called files or info, and the trash that would hold it.
  for (fs::path folder = path.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    if (files_or_info(folder) && is_trash(folder.parent_path(), home)) return true;
  }
  return false;
}

std::optional<std::string> move_to_trash(const fs::path& resolved) {
  const auto [parent, name] = split_last(resolved);
  if (name.empty()) return "磁盘根目录不能移到废纸篓";
  if (is_trash_folder(resolved)) return TRASH_ITSELF;
  auto opened = open_dir_nofollow(parent, false);
  if (const auto* e = std::get_if<std::error_code>(&opened)) return sys_text(e->value());
  const UniqueFd from = std::get<UniqueFd>(std::move(opened));
  struct stat item {}, folder {};
  if (::fstatat(from.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(from.get(), &folder) != 0) {
    return sys_text(errno);
  }

  const fs::path home = fs::path(::g_get_user_data_dir()) / "Trash";
  const auto home_dev = device_of_nearest(home);
  TrashOrWhy chosen = home_dev && *home_dev == folder.st_dev ? home_trash(home) : disk_trash(parent, folder.st_dev);
  if (auto* why = std::get_if<std::string>(&chosen)) return std::move(*why);
  const Trash& trash = std::get<Trash>(chosen);
  for (const int fd : {trash.dir.get(), trash.info.get(), trash.files.get()}) {
    if (same_file(fd, item)) return TRASH_ITSELF;
  }

  std::string original = resolved.native();
  if (!trash.topdir.empty()) {
    // Relative to the disk's top folder, as the trash of a disk keeps it.
    const std::string top = trash.topdir.native() == "/" ? "" : trash.topdir.native();
    if (original.compare(0, top.size() + 1, top + "/") == 0) original.erase(0, top.size() + 1);
  }
  const std::string info_text = "[Trash Info]\nPath=" + escape_path(original) + "\nDeletionDate=" + local_time_now() + "\n";

  for (int n = 1; n <= MAX_NAMES; ++n) {
    const std::string entry = entry_name(name, n);
    const std::string info_name = entry + ".trashinfo";
    const int info = ::openat(trash.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (info < 0) {
      if (errno == EEXIST) continue;
      return failed("废纸篓里建不了它的记录文件", errno);
    }
    // Reserved: the name is ours. Written and flushed before the item moves.
    if (const std::error_code ec = write_synced_and_close(info, info_text)) {
      ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      return failed("写不了它在废纸篓里的记录", ec.value());
    }
    const int err = rename_noreplace(from.get(), name, trash.files.get(), entry);
    if (err == 0) return std::nullopt;
    ::unlinkat(trash.info.get(), info_name.c_str(), 0);
    // A leftover in files/ whose info is gone: the next name.
    if (err == EEXIST) continue;
    // A folder cannot go into a folder inside it.
    if (err == EINVAL && S_ISDIR(item.st_mode)) return "废纸篓就在它里面,它不能移进废纸篓";
    return sys_text(err);
  }
  return "废纸篓里这个名字的项目太多";
}

}  // namespace hand
