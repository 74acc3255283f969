#include "transfer/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

// One entry, or a piece of its data, on its way from the reading thread to the writing one.
struct Piece {
  std::optional<TarEntry> entry;  // a new entry; its data (if any) starts in `data`
  std::vector<char> data;
  bool last = true;  // the entry's data is complete with this piece
};

// Inflating and tar parsing run on a thread of their own, ahead of the disk: what they find
// passes here in archive order, bounded in pieces and bytes, so the writing side makes every
// check and every file exactly as one loop would, only without waiting for the inflater.
class PieceQueue {
 public:
  static constexpr std::size_t MAX_PIECES = 4096;
  static constexpr std::size_t MAX_BYTES = 8u << 20;

  // False once the taker has stopped.
  bool put(Piece p) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_ || (pieces_.size() < MAX_PIECES && bytes_ < MAX_BYTES); });
    if (stopped_) return false;
    bytes_ += p.data.size();
    pieces_.push_back(std::move(p));
    if (taker_waits_) ready_.notify_one();
    return true;
  }
  // After the last piece: the reading side's failure, if any.
  void finish(std::optional<OpError> failure) {
    std::lock_guard lock(mu_);
    finished_ = true;
    failure_ = std::move(failure);
    ready_.notify_one();
  }
  // Everything that waits, or nothing once the reading side has finished and all is taken.
  void take(std::deque<Piece>& out) {
    std::unique_lock lock(mu_);
    taker_waits_ = true;
    ready_.wait(lock, [&] { return finished_ || !pieces_.empty(); });
    taker_waits_ = false;
    out.swap(pieces_);
    bytes_ = 0;
    room_.notify_one();
  }
  std::optional<OpError> failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<Piece> pieces_;
  std::size_t bytes_ = 0;
  bool taker_waits_ = false;
  bool finished_ = false;
  bool stopped_ = false;
  std::optional<OpError> failure_;
};

// Data pieces of up to this size, each written in one go.
constexpr std::size_t PIECE_BYTES = 256 * 1024;

// The reading side: entries and their data into the queue, then the rest of the member.
void read_archive(GzipReader& gz, PieceQueue& q) {
  try {
    TarReader tar([&gz](std::span<char> b) { return gz.read(b); });
    for (;;) {
      auto next = tar.next();
      if (auto* e = std::get_if<OpError>(&next)) return q.finish(*e);
      auto& entry = std::get<std::optional<TarEntry>>(next);
      if (!entry) break;
      Piece p;
      const bool file = entry->kind == TarEntryKind::file;
      p.entry = std::move(entry);
      while (file) {
        auto got = tar.data(PIECE_BYTES - p.data.size());
        if (auto* e = std::get_if<OpError>(&got)) {
          // What came of the file is still written.
          p.last = false;
          if (q.put(std::move(p))) q.finish(*e);
          return;
        }
        const auto chunk = std::get<std::span<const char>>(got);
        if (chunk.empty()) break;
        p.data.insert(p.data.end(), chunk.begin(), chunk.end());
        if (p.data.size() == PIECE_BYTES) {
          p.last = false;
          if (!q.put(std::move(p))) return;
          p.entry.reset();
          p.data.clear();
        }
      }
      p.last = true;
      if (!q.put(std::move(p))) return;
    }
    // The rest of the member: what follows the end marker, and the trailer. Its faults are
    // not the archive's.
    std::vector<char> rest(RECEIVE_BUFFER_BYTES);
    for (;;) {
      auto got = gz.read(std::span<char>(rest.data(), rest.size()));
      if (std::holds_alternative<OpError>(got) || std::get<std::size_t>(got) == 0) break;
    }
    q.finish(std::nullopt);
  } catch (const std::exception& e) {
    q.finish(OpError{e.what(), "io"});
  }
}

class Unpacker {
  struct Folder {
    std::vector<std::string> below;  // its resolved names below the target
    fs::path real;
    Fd fd;
  };
  using Folders = std::map<std::vector<std::string>, Folder>;  // by the entry's own names of them
  static constexpr std::size_t KEPT_FOLDERS = 64;

 public:
  Unpacker(const fs::path& target, const AccessScope& scope) : target_(target), scope_(scope) {}

  Outcome<UnpackCounts> run(GzipReader& gz) {
    root_ = Fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.fd < 0) return OpError{lossy_utf8(target_.native()) + ":" + sys_text(errno), "io"};
    PieceQueue q;
    std::thread reader([&] { read_archive(gz, q); });
    std::optional<OpError> failure;
    try {
      failure = write_pieces(q);
    } catch (const std::exception& e) {
      failure = OpError{e.what(), "io"};  // the reader is still joined
    }
    if (failure) q.stop();
    reader.join();
    if (!failure) failure = q.failure();
    if (failure) return *failure;
    return counts_;
  }

 private:
  // Takes the pieces in order until the end or the first failure of the disk.
  std::optional<OpError> write_pieces(PieceQueue& q) {
    std::deque<Piece> batch;
    for (;;) {
      q.take(batch);
      if (batch.empty()) return std::nullopt;
      for (Piece& p : batch) {
        if (p.entry) {
          if (auto e = one_entry(*p.entry)) return e;
        }
        if (file_.fd >= 0) {
          if (auto e = write_all(std::string_view(p.data.data(), p.data.size()))) return e;
          copied_ += p.data.size();
          if (p.last) {
            if (auto e = close_file()) return e;
          }
        }
      }
      batch.clear();
    }
  }

  std::optional<OpError> one_entry(const TarEntry& entry) {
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
    return create_file(std::get<int>(parent), below, real);
  }

  // The entry's destination with every link resolved. Folders on the way are kept open under
  // the entry's own names: a walk starts at the deepest one kept and goes on one name at a
  // time while the names are folders that are no links; what the last name is in its folder
  // is kept for the file's creation. Anything else (a link, a file on the way) takes the full
  // resolution.
  Outcome<fs::path> resolve_entry(const std::vector<std::string>& names) {
    leaf_known_ = false;
    if (auto walked = walk(names)) return *walked;
    fs::path dest = target_;
    for (const auto& n : names) dest /= n;
    auto resolved = resolve_through_links(dest);
    if (auto* ec = std::get_if<std::error_code>(&resolved)) return OpError{ec->message(), "io"};
    return std::get<fs::path>(std::move(resolved));
  }

  std::optional<fs::path> walk(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::vector<std::string> key(names.begin(), names.end() - 1);
    std::size_t depth = key.size();
    auto it = folders_.end();
    for (;; --depth) {
      it = folders_.find(std::vector<std::string>(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(depth)));
      if (it != folders_.end() || depth == 0) break;
    }
    if (it == folders_.end()) {
      // The target itself.
      Fd root(::dup(root_.fd));
      if (root.fd < 0) return std::nullopt;
      it = keep({}, Folder{{}, target_, std::move(root)});
    }
    for (; depth < key.size(); ++depth) {
      struct stat st {};
      const char* name = key[depth].c_str();
      if (::fstatat(it->second.fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::nullopt;
        // Nothing more exists on the way, so no link either.
        fs::path real = it->second.real;
        for (std::size_t i = depth; i < names.size(); ++i) real /= names[i];
        leaf_known_ = true;
        leaf_exists_ = false;
        return real;
      }
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      Fd fd(::openat(it->second.fd.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.fd < 0) return std::nullopt;
      Folder next{it->second.below, it->second.real / key[depth], std::move(fd)};
      next.below.push_back(key[depth]);
      it = keep(std::vector<std::string>(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(depth) + 1), std::move(next));
    }
    leaf_exists_ = ::fstatat(it->second.fd.fd, names.back().c_str(), &leaf_, AT_SYMLINK_NOFOLLOW) == 0;
    if (leaf_exists_ && S_ISLNK(leaf_.st_mode)) return std::nullopt;
    if (!leaf_exists_ && errno != ENOENT) return std::nullopt;
    leaf_known_ = true;
    return it->second.real / names.back();
  }

  Folders::iterator keep(std::vector<std::string> key, Folder f) {
    if (folders_.size() >= KEPT_FOLDERS) folders_.clear();
    return folders_.insert_or_assign(std::move(key), std::move(f)).first;
  }

  // The open folder that holds `real` (created when missing, reached without following links),
  // kept under the entry's own names of it.
  std::variant<int, OpError> parent_folder(const std::vector<std::string>& below, const std::vector<std::string>& raw,
                                           const fs::path& real) {
    std::vector<std::string> key(raw.begin(), raw.end() - 1);
    const std::vector<std::string> parent(below.begin(), below.end() - 1);
    if (auto it = folders_.find(key); it != folders_.end() && it->second.below == parent) return it->second.fd.fd;
    leaf_known_ = false;
    auto opened = open_folders(root_, below, below.size() - 1);
    if (auto* e = std::get_if<OpError>(&opened)) return *e;
    return keep(std::move(key), Folder{parent, real.parent_path(), std::get<Fd>(std::move(opened))})->second.fd.fd;
  }

  // A new file at the destination, open for its data: whatever was there (a file, a link, a
  // hard link) is removed first and never written through.
  std::optional<OpError> create_file(int dir, const std::vector<std::string>& below, const fs::path& real) {
    const char* leaf = below.back().c_str();
    mode_t keep = 0666;
    bool replaced = false;
    struct stat st = leaf_;
    if (leaf_known_ ? leaf_exists_ : ::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      if (S_ISREG(st.st_mode)) {
        keep = st.st_mode & 0777;
        replaced = true;
      }
      if (::unlinkat(dir, leaf, 0) != 0 && errno != ENOENT) return OpError{lossy_utf8(real.native()) + ":" + sys_text(errno), "io"};
    }
    file_ = Fd(::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep));
    if (file_.fd < 0) return OpError{lossy_utf8(real.native()) + ":" + sys_text(errno), "io"};
    if (replaced) (void)::fchmod(file_.fd, keep);
    copied_ = 0;
    return std::nullopt;
  }

  std::optional<OpError> write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t w = ::write(file_.fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return OpError{sys_text(errno), "io"};
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return std::nullopt;
  }

  std::optional<OpError> close_file() {
    const int rc = ::close(file_.fd);
    file_.fd = -1;
    if (rc != 0) return OpError{sys_text(errno), "io"};
    counts_.files += 1;
    counts_.bytes += copied_;
    return std::nullopt;
  }

  fs::path target_;
  const AccessScope& scope_;
  Fd root_;
  Folders folders_;
  // What the destination's name was in its folder, when resolve_entry looked there.
  bool leaf_known_ = false;
  bool leaf_exists_ = false;
  struct stat leaf_ {};
  Fd file_;  // the file whose data is being written
  std::uint64_t copied_ = 0;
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
