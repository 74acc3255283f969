#include "page/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core/string.hpp>

#include "util/utf8.h"

namespace hand {

namespace beast = boost::beast;

namespace {

// One folder entry's length on Linux, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr unsigned MAX_NUMBER = 9999;
// Room for the longest number, " (9999)".
constexpr std::size_t NUMBER_BYTES = 7;
// Longer than this, what follows the last dot is no extension.
constexpr std::size_t EXTENSION_MAX_BYTES = 16;

// Where the extension starts ("a.tar.gz" → the ".tar"), name.size() for none.
std::size_t extension_start(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > EXTENSION_MAX_BYTES) return name.size();
  if (dot >= 5 && beast::iequals(std::string_view(name).substr(dot - 4, 4), ".tar")) return dot - 4;
  return dot;
}

}  // namespace

std::string download_file_name(std::string_view suggested, std::string_view suffix) {
  const std::size_t slash = suggested.rfind('/');
  std::string name = lossy_utf8(slash == std::string_view::npos ? suggested : suggested.substr(slash + 1));
  name = trim_unicode_ws(name);
  // A leading dot would hide the file, or give it the name of a shell's start-up file where the
  // downloads folder is the home folder: dropped, as browsers drop it.
  while (name.starts_with('.')) {
    const std::size_t first = name.find_first_not_of('.');
    name = first == std::string::npos ? std::string() : trim_unicode_ws(name.substr(first));
  }
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  if (name.empty()) name = "未命名";
  const std::size_t room = NAME_MAX_BYTES - NUMBER_BYTES - std::min(suffix.size(), NAME_MAX_BYTES / 2);
  if (name.size() > room) {
    const std::size_t ext = extension_start(name);
    const std::string extension = name.substr(ext);
    name = std::string(utf8_prefix(std::string_view(name).substr(0, ext), room - extension.size())) + extension;
  }
  return name;
}

std::string numbered_file_name(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const std::size_t ext = extension_start(name);
  return name.substr(0, ext) + " (" + std::to_string(n) + ")" + name.substr(ext);
}

std::optional<ReservedDownload> reserve_download_file(const std::filesystem::path& folder, std::string_view suggested,
                                                      std::string_view partial_suffix) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const std::string name = download_file_name(suggested, partial_suffix);
  const std::string partial(partial_suffix);
  auto taken = [dir](const std::string& entry) {
    struct stat st {};
    return ::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  };
  std::optional<ReservedDownload> reserved;
  for (unsigned n = 0; n <= MAX_NUMBER && !reserved; ++n) {
    const std::string candidate = numbered_file_name(name, n);
    if (!partial.empty() && taken(candidate + partial)) continue;
    const int fd = ::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    // Its partial file may have come while the name was taken.
    if (!ok || (!partial.empty() && taken(candidate + partial))) {
      ::unlinkat(dir, candidate.c_str(), 0);
      if (!ok) break;
      continue;
    }
    reserved = ReservedDownload{folder / candidate, st.st_dev, st.st_ino};
  }
  ::close(dir);
  return reserved;
}

void drop_reserved_download(const ReservedDownload& reserved) {
  struct stat st {};
  if (::lstat(reserved.path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_dev == reserved.dev && st.st_ino == reserved.ino && st.st_size == 0) {
    ::unlink(reserved.path.c_str());
  }
}

}  // namespace hand
