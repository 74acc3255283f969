#include "ops/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "state/fs_values.h"
#include "util/text_decode.h"
#include "util/utf8.h"

namespace hand {

namespace fs = std::filesystem;

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

OpError not_readable_as_text(const fs::path& path) {
  return OpError{path_to_string(path) + " 不是普通文件(管道、套接字或设备),不能当文本读", "bad_request"};
}

Json binary_answer(const fs::path& path, std::uint64_t size) {
  return Json{{"binary", true}, {"content", nullptr}, {"note", BINARY_NOTE}, {"path", path_to_string(path)}, {"size", size}};
}

std::size_t effective_limit(const Json& args) {
  const auto limit = arg_uint(args, "limit");
  if (!limit) return READ_LIMIT_DEFAULT;
  if (*limit == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*limit, READ_LIMIT_MAX));
}

// Reads into all of `buffer` unless the file ends first: the bytes read, and whether its end
// was met. A read that has nothing now after some bytes ends the window there.
struct Filled {
  std::size_t bytes = 0;
  bool at_end = false;
};
Outcome<Filled> fill(int fd, std::vector<char>& buffer) {
  Filled f;
  while (f.bytes < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + f.bytes, buffer.size() - f.bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && f.bytes > 0) break;
      return map_errno(errno);
    }
    if (got == 0) {
      f.at_end = true;
      break;
    }
    f.bytes += static_cast<std::size_t>(got);
  }
  f.at_end = f.at_end || f.bytes < buffer.size();
  return f;
}

// Whether a byte can be read at the file position. A failure other than "nothing now" is left
// for the next window to report.
bool byte_follows(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &byte, 1);
    if (got >= 0) return got > 0;
    if (errno != EINTR) return errno != EAGAIN;
  }
}

}  // namespace

Outcome<Json> read_file(const AccessScope& scope, const Json& args) {
  auto resolved = resolve_user_path(scope, arg_text(args, "path"));
  if (auto* e = std::get_if<OpError>(&resolved)) return std::move(*e);
  const fs::path path = std::get<fs::path>(std::move(resolved));
  if (auto check = check_read(scope, path); std::holds_alternative<OpError>(check)) return std::get<OpError>(check);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return map_errno(errno);
  if (S_ISDIR(st.st_mode)) return OpError{path_to_string(path) + " 是文件夹(列目录用 ls)", "bad_request"};
  if (!S_ISREG(st.st_mode)) return not_readable_as_text(path);

  // O_NONBLOCK: should the entry have been swapped for a FIFO since the check, the open still
  // returns at once, and the type is checked again on what was opened.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return map_errno(errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return map_errno(errno);
  if (!S_ISREG(opened.st_mode)) return not_readable_as_text(path);
  return read_opened_file(fd.get(), path, static_cast<std::uint64_t>(st.st_size), args);
}

Outcome<Json> read_opened_file(int fd, const fs::path& path, std::uint64_t size, const Json& args) {
  // A reported size of 0 tells nothing (the files of /proc hold text all the same): such a
  // file is read from the offset asked for to its end, within the window.
  const bool sized = size > 0;
  const std::uint64_t asked =
      std::min<std::uint64_t>(arg_uint(args, "offset").value_or(0), std::numeric_limits<off_t>::max());
  const std::uint64_t offset = sized ? std::min(asked, size) : asked;
  const std::size_t limit = effective_limit(args);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return map_errno(errno);

  std::vector<char> buffer = zeroed_buffer(sized ? static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, limit)) : limit);
  auto filled = fill(fd, buffer);
  if (auto* e = std::get_if<OpError>(&filled)) return std::move(*e);
  const auto [r, at_end] = std::get<Filled>(filled);
  // The window is "truncated" only when bytes follow it. An end met inside the window is the
  // end, whatever the size said (a /sys file that reports a page, a file that shrank); a window
  // that reaches the reported size is the end too (what grew since is left for the next call).
  const bool follows = !at_end && (!sized || offset + r < size) && byte_follows(fd);
  const std::string_view window(buffer.data(), r);

  if (window.substr(0, BINARY_SNIFF_BYTES).find('\0') != std::string_view::npos) return binary_answer(path, size);

  DecodedText decoded = decode_text(window);
  if (r > 0 && decoded.used == 0) decoded = DecodedText{lossy_utf8(window), ENCODING_UTF8_LOSSY, r};
  Json answer = Json::object();
  answer["content"] = std::move(decoded.text);
  answer["encoding"] = decoded.label;
  answer["length"] = follows ? decoded.used : r;
  // Past the end of a file without a size nothing was read: the offset counts as its size.
  answer["offset"] = r > 0 ? offset : std::min(offset, size);
  answer["path"] = path_to_string(path);
  answer["size"] = size;
  answer["truncated"] = follows;
  return answer;
}

}  // namespace hand
