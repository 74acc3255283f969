#include "ops/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = std::min<std::uint64_t>(arg_uint(args, "offset").value_or(0), size);
  const std::size_t limit = effective_limit(args);

  // O_NONBLOCK: should the entry have been swapped for a FIFO since the check, the open still
  // returns at once, and the type is checked again on what was opened.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return map_errno(errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return map_errno(errno);
  if (!S_ISREG(opened.st_mode)) return not_readable_as_text(path);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return map_errno(errno);

  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, limit));
  std::vector<char> buffer = zeroed_buffer(n);
  ssize_t got = 0;
  if (n > 0) {
    do {
      got = ::read(fd.get(), buffer.data(), n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return map_errno(errno);
  }
  const auto r = static_cast<std::size_t>(got);
  const std::string_view window(buffer.data(), r);

  if (window.substr(0, BINARY_SNIFF_BYTES).find('\0') != std::string_view::npos) return binary_answer(path, size);

  DecodedText decoded = decode_text(window);
  if (r > 0 && decoded.used == 0) decoded = DecodedText{lossy_utf8(window), ENCODING_UTF8_LOSSY, r};
  const std::uint64_t length = offset + r < size ? decoded.used : r;
  Json answer = Json::object();
  answer["content"] = std::move(decoded.text);
  answer["encoding"] = decoded.label;
  answer["length"] = length;
  answer["offset"] = offset;
  answer["path"] = path_to_string(path);
  answer["size"] = size;
  answer["truncated"] = offset + length < size;
  return answer;
}

}  // namespace hand
