#include "transfer/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "transfer/tar_reader.h"
#include "util/utf8.h"

namespace hand {

namespace {

namespace fs = std::filesystem;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The names of an entry's path below the target; none to skip it. "." and empty names drop
// out; ".." anywhere or a leading "/" or "\" skips the entry. An empty list is the target.
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = end + 1;
  }
  return out;
}

// The names of `dest` below `target` (dest lies within target).
std::vector<std::string> names_below(const fs::path& dest, const fs::path& target) {
  std::vector<std::string> out;
  auto d = dest.begin();
  for (auto t = target.begin(); t != target.end() && d != dest.end(); ++t, ++d) {
  }
  for (; d != dest.end(); ++d) {
    if (!d->empty()) out.push_back(d->native());
  }
  return out;
}

// Opens (creating when missing) the folders `names[0..count)` below `root`, one at a time,
// never following a link. A folder that cannot be made or opened fails with the system's text.
Outcome<Fd> open_folders(const Fd& root, const std::vector<std::string>& names, std::size_t count) {
  Fd cur(::dup(root.fd));
  if (cur.fd < 0) return OpError{sys_text(errno), "io"};
  for (std::size_t i = 0; i < count; ++i) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.fd, names[i].c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.fd, names[i].c_str(), 0777) != 0 && errno != EEXIST) return OpError{sys_text(errno), "io"};
      fd = ::openat(cur.fd, names[i].c_str(), flags);
    }
    if (fd < 0) return OpError{sys_text(errno), "io"};
    cur = Fd(fd);
  }
  return cur;
}

class Unpacker {
 public:
  Unpacker(const fs::path& target, const AccessScope& scope) : target_(target), scope_(scope) {}

  Outcome<UnpackCounts> run(GzipReader& gz) {
    root_ = Fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.fd < 0) return OpError{lossy_utf8(target_.native()) + ":" + sys_text(errno), "io"};
    TarReader tar([&gz](std::span<char> b) { return gz.read(b); });
    for (;;) {
      auto next = tar.next();
      if (auto* e = std::get_if<OpError>(&next)) return *e;
      auto& entry = std::get<std::optional<TarEntry>>(next);
      if (!entry) break;
      if (auto e = one_entry(tar, *entry)) return *e;
    }
    // The rest of the member: what follows the end marker, and the trailer. Its faults are
    // not the archive's.
    std::vector<char> rest(RECEIVE_BUFFER_BYTES);
    for (;;) {
      auto got = gz.read(std::span<char>(rest.data(), rest.size()));
      if (std::holds_alternative<OpError>(got) || std::get<std::size_t>(got) == 0) break;
    }
    return counts_;
  }

 private:
  std::optional<OpError> one_entry(TarReader& tar, const TarEntry& entry) {
    auto names = entry_components(entry.path);
    if (!names) return std::nullopt;
    auto resolved = resolve_entry(*names);
    if (auto* e = std::get_if<OpError>(&resolved)) return *e;
    const fs::path real = std::get<fs::path>(std::move(resolved));
    if (!path_within(real, target_)) return std::nullopt;
    if (check_write(scope_, real)) return std::nullopt;
    const std::vector<std::string> below = names_below(real, target_);
    if (below.empty()) return std::nullopt;  // the target itself, a folder already

    if (entry.kind == TarEntryKind::folder) {
      auto parent = parent_folder(below, *names, real);
      if (auto* e = std::get_if<OpError>(&parent)) return *e;
      const int dir = std::get<int>(parent);
      if (::mkdirat(dir, below.back().c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::fstatat(dir, below.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          return OpError{sys_text(err), "io"};
        }
      }
      return std::nullopt;
    }
    if (entry.kind != TarEntryKind::file) return std::nullopt;
    auto parent = parent_folder(below, *names, real);
    if (auto* e = std::get_if<OpError>(&parent)) return *e;
    return write_file(tar, std::get<int>(parent), below, real);
  }

  // The entry's destination with every link resolved. Entries come folder by folder, so the
  // folder of the previous entry is remembered: a name in it that is no link needs no walk.
  Outcome<fs::path> resolve_entry(const std::vector<std::string>& names) {
    if (!names.empty() && cache_.fd.fd >= 0 && std::equal(names.begin(), names.end() - 1, cache_.raw.begin(), cache_.raw.end())) {
      struct stat st {};
      if (::fstatat(cache_.fd.fd, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return cache_.real / names.back();
      }
    }
    fs::path dest = target_;
    for (const auto& n : names) dest /= n;
    auto resolved = resolve_through_links(dest);
    if (auto* ec = std::get_if<std::error_code>(&resolved)) return OpError{ec->message(), "io"};
    return std::get<fs::path>(std::move(resolved));
  }

  // The open folder that holds `real` (created when missing, reached without following links),
  // remembered for the next entry.
  std::variant<int, OpError> parent_folder(const std::vector<std::string>& below, const std::vector<std::string>& raw,
                                           const fs::path& real) {
    const std::vector<std::string> parent(below.begin(), below.end() - 1);
    if (cache_.fd.fd < 0 || cache_.below != parent) {
      auto opened = open_folders(root_, below, below.size() - 1);
      if (auto* e = std::get_if<OpError>(&opened)) return *e;
      cache_.fd = std::get<Fd>(std::move(opened));
      cache_.below = parent;
    }
    cache_.raw.assign(raw.begin(), raw.end() - 1);
    cache_.real = real.parent_path();
    return cache_.fd.fd;
  }

  std::optional<OpError> write_file(TarReader& tar, int dir, const std::vector<std::string>& below, const fs::path& real) {
    const char* leaf = below.back().c_str();
    const std::string shown = lossy_utf8(real.native());
    mode_t keep = 0666;
    bool replaced = false;
    struct stat st {};
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      if (S_ISREG(st.st_mode)) {
        keep = st.st_mode & 0777;
        replaced = true;
      }
      // Removed rather than truncated: a link or a hard link is never written through.
      if (::unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) return OpError{shown + ":" + sys_text(errno), "io"};
    }
    Fd file(::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep));
    if (file.fd < 0) return OpError{shown + ":" + sys_text(errno), "io"};
    if (replaced) (void)::fchmod(file.fd, keep);
    std::uint64_t copied = 0;
    for (;;) {
      auto got = tar.data(RECEIVE_BUFFER_BYTES);
      if (auto* e = std::get_if<OpError>(&got)) return *e;
      const auto chunk = std::get<std::span<const char>>(got);
      if (chunk.empty()) break;
      std::size_t off = 0;
      while (off < chunk.size()) {
        const ssize_t w = ::write(file.fd, chunk.data() + off, chunk.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return OpError{sys_text(errno), "io"};
        }
        off += static_cast<std::size_t>(w);
      }
      copied += chunk.size();
    }
    if (::close(file.fd) != 0) {
      file.fd = -1;
      return OpError{sys_text(errno), "io"};
    }
    file.fd = -1;
    counts_.files += 1;
    counts_.bytes += copied;
    return std::nullopt;
  }

  struct FolderCache {
    std::vector<std::string> raw;    // the entry's own names of the folder
    std::vector<std::string> below;  // its resolved names below the target
    fs::path real;
    Fd fd;
  };

  fs::path target_;
  const AccessScope& scope_;
  Fd root_;
  FolderCache cache_;
  UnpackCounts counts_;
};

}  // namespace

Outcome<UnpackCounts> unpack_tar_gz(ByteSource source, const fs::path& target, const AccessScope& scope) {
  try {
    GzipReader gz(std::move(source));
    Unpacker u(target, scope);
    return u.run(gz);
  } catch (const std::exception& e) {
    return OpError{e.what(), "io"};
  }
}

Outcome<UnpackCounts> unpack_tar_gz(ChunkReader& reader, const fs::path& target, const AccessScope& scope) {
  return unpack_tar_gz([&reader](std::span<char> b) { return reader.read(b); }, target, scope);
}

Outcome<std::uint64_t> receive_file(ByteSource source, int fd, const fs::path& part, const fs::path& target) {
  std::uint64_t count = 0;
  std::optional<std::string> failure;
  char buf[RECEIVE_BUFFER_BYTES];
  for (;;) {
    auto got = source(std::span<char>(buf, sizeof buf));
    if (auto* e = std::get_if<OpError>(&got)) {
      failure = e->message;
      break;
    }
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) break;
    std::size_t off = 0;
    while (off < n && !failure) {
      const ssize_t w = ::write(fd, buf + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = sys_text(errno);
      } else {
        off += static_cast<std::size_t>(w);
      }
    }
    if (failure) break;
    count += n;
  }
  if (failure) {
    ::close(fd);
    ::unlink(part.c_str());
    return OpError{*failure, "io"};
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, st.st_mode & 0777);
  (void)::fsync(fd);
  ::close(fd);
  if (::rename(part.c_str(), target.c_str()) != 0) return OpError{sys_text(errno), "io"};
  return count;
}

Outcome<std::uint64_t> receive_file(ChunkReader& reader, int fd, const fs::path& part, const fs::path& target) {
  return receive_file([&reader](std::span<char> b) { return reader.read(b); }, fd, part, target);
}

}  // namespace hand
