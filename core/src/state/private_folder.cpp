#include "state/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hand {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::error_code make_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};  // the current folder
  std::vector<fs::path> missing;
  fs::path p = folder;
  while (true) {
    if (::mkdir(p.c_str(), 0700) == 0) break;
    const int err = errno;
    if (err == EEXIST && is_folder(p)) break;
    if (err != ENOENT) return {err, std::system_category()};
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return {err, std::system_category()};
    missing.push_back(std::move(p));
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST && is_folder(*it)) continue;
    return {err, std::system_category()};
  }
  return {};
}

std::error_code make_folder_private(const fs::path& folder) {
  if (const std::error_code ec = make_private_folders(folder)) return ec;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::system_category()};
  if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0) {
    return {errno, std::system_category()};
  }
  if (::stat(folder.c_str(), &st) != 0) return {errno, std::system_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

}  // namespace hand
