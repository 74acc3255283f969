#include "transfer/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "state/atomic_file.h"
#include "state/fs_values.h"
#include "state/replaced_file.h"
#include "transfer/tar_reader.h"
#include "util/utf8.h"

namespace hand {

namespace {

namespace fs = std::filesystem;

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
// check in archive order, only without waiting for the inflater.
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

// What the destination's name was in its folder when its path was resolved.
struct Leaf {
  bool known = false;
  bool exists = false;
  struct stat st {};
};

// A new file at the destination, open for its data: whatever was there (a file, a link, a
// hard link) is removed first and never written through. No descriptor (-1) when a folder is
// there: the entry is skipped.
Outcome<Fd> create_file(int dir, const std::string& leaf_name, const fs::path& real, const Leaf& leaf) {
  const char* leaf_c = leaf_name.c_str();
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  mode_t keep = 0666;
  bool replaced = false;
  struct stat st = leaf.st;
  if (!leaf.known) {
    // Mostly nothing is there yet: one look at the folder instead of two.
    Fd file(::openat(dir, leaf_c, flags, keep));
    if (file.fd >= 0 || errno != EEXIST) {
      if (file.fd < 0) return OpError{lossy_utf8(real.native()) + ":" + sys_text(errno), "io"};
      return file;
    }
  }
  if (leaf.known ? leaf.exists : ::fstatat(dir, leaf_c, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fd();
    if (S_ISREG(st.st_mode)) {
      keep = st.st_mode & 0777;
      replaced = true;
    }
    if (::unlinkat(dir, leaf_c, 0) != 0 && errno != ENOENT) return OpError{lossy_utf8(real.native()) + ":" + sys_text(errno), "io"};
  }
  Fd file(::openat(dir, leaf_c, flags, keep));
  if (file.fd < 0) return OpError{lossy_utf8(real.native()) + ":" + sys_text(errno), "io"};
  if (replaced) (void)::fchmod(file.fd, keep);
  return file;
}

std::optional<OpError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return OpError{sys_text(errno), "io"};
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return std::nullopt;
}

// Puts the bytes `data`, which begin at `at` in a sparse entry's data, where its regions say;
// `region` and `region_at` (where that region begins in the data) follow the bytes along.
std::optional<OpError> write_sparse_data(int fd, const std::vector<SparseRegion>& regions, std::size_t& region,
                                         std::uint64_t& region_at, std::uint64_t at, std::string_view data) {
  while (!data.empty()) {
    if (region >= regions.size()) return OpError{"sparse data beyond its map", "io"};
    const SparseRegion& r = regions[region];
    const std::uint64_t into = at - region_at;
    if (into >= r.length) {
      region_at += r.length;
      ++region;
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), r.length - into));
    const ssize_t w = ::pwrite(fd, data.data(), k, static_cast<off_t>(r.offset + into));
    if (w < 0) {
      if (errno == EINTR) continue;
      return OpError{sys_text(errno), "io"};
    }
    data.remove_prefix(static_cast<std::size_t>(w));
    at += static_cast<std::uint64_t>(w);
  }
  return std::nullopt;
}

std::optional<OpError> close_file(Fd& file) {
  const int rc = ::close(file.fd);
  file.fd = -1;
  if (rc != 0) return OpError{sys_text(errno), "io"};
  return std::nullopt;
}

// A whole small file, written by one of the pool's threads.
struct FileJob {
  std::uint64_t seq = 0;  // the entry's place in the archive
  std::string key;        // its resolved names below the target, joined by "/"
  std::shared_ptr<Fd> dir;
  std::string leaf_name;
  fs::path real;
  Leaf leaf;
  std::vector<char> data;
};

// Small files are created, written and closed by a few threads, since most of an unpack is
// the kernel making files. Order holds where it shows: a path is never touched while a file
// on it, above it or below it is still pending (the dispatcher waits), and the failure that
// ends the unpack is the first in archive order; files the pool had started on may still
// land after it.
class WriterPool {
 public:
  static constexpr std::size_t THREADS = 3;
  static constexpr std::size_t MAX_JOBS = 512;
  static constexpr std::size_t MAX_BYTES = 8u << 20;

  WriterPool() {
    for (std::size_t i = 0; i < THREADS; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WriterPool() { finish(); }

  // Waits for room, then hands the file over.
  void submit(FileJob job) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return jobs_.size() < MAX_JOBS && bytes_ < MAX_BYTES; });
    bytes_ += job.data.size();
    pending_.insert(job.key);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

  // Files stay pending until the dispatcher takes note that they are done, before it looks at
  // the disk for an entry: a file not pending then was written before the look.
  void note_done() {
    std::lock_guard lock(mu_);
    forget_done();
  }
  // Whether no pending file lies on `key`, above it or below it.
  bool clear(const std::string& key) {
    std::lock_guard lock(mu_);
    return !conflicts(key);
  }
  void wait_clear(const std::string& key) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return forget_done(), !conflicts(key); });
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return forget_done(), pending_.empty(); });
  }

  // Keeps the failure of the earliest entry.
  void fail(std::uint64_t seq, OpError e) {
    std::lock_guard lock(mu_);
    record(seq, std::move(e));
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  void count(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    counts_.files += 1;
    counts_.bytes += bytes;
  }

  // Every thread joined; the first failure, if any.
  std::optional<OpError> finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return failure_;
  }
  UnpackCounts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  void forget_done() {
    for (const auto& k : done_keys_) pending_.erase(k);
    done_keys_.clear();
  }

  bool conflicts(const std::string& key) const {
    if (pending_.empty()) return false;
    const std::string_view k(key);
    for (std::size_t at = k.find('/'); at != std::string_view::npos; at = k.find('/', at + 1)) {
      if (pending_.find(k.substr(0, at)) != pending_.end()) return true;
    }
    if (pending_.find(k) != pending_.end()) return true;
    const std::string below = key + '/';
    auto it = pending_.lower_bound(below);
    return it != pending_.end() && it->compare(0, below.size(), below) == 0;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      FileJob job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool skip = failure_ && failure_seq_ < job.seq;
      lock.unlock();
      std::optional<OpError> e;
      bool written = false;
      if (!skip) {
        try {
          e = write_job(job, written);
        } catch (const std::exception& ex) {
          e = OpError{ex.what(), "io"};
        }
      }
      const std::uint64_t seq = job.seq;
      const std::size_t size = job.data.size();
      std::string key = std::move(job.key);
      job = FileJob();  // the folder and the data go before the lock is taken
      lock.lock();
      if (e) record(seq, std::move(*e));
      if (written) {
        counts_.files += 1;
        counts_.bytes += size;
      }
      bytes_ -= size;
      done_keys_.push_back(std::move(key));
      room_.notify_one();
      done_.notify_one();
    }
  }

  void record(std::uint64_t seq, OpError e) {
    if (!failure_ || seq < failure_seq_) {
      failure_ = std::move(e);
      failure_seq_ = seq;
    }
    failed_.store(true, std::memory_order_relaxed);
  }

  std::optional<OpError> write_job(const FileJob& job, bool& written) {
    auto made = create_file(job.dir->fd, job.leaf_name, job.real, job.leaf);
    if (auto* e = std::get_if<OpError>(&made)) return *e;
    Fd file = std::get<Fd>(std::move(made));
    if (file.fd < 0) return std::nullopt;
    if (auto e = write_all(file.fd, std::string_view(job.data.data(), job.data.size()))) return e;
    if (auto e = close_file(file)) return e;
    written = true;
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable room_, ready_, done_;
  std::deque<FileJob> jobs_;
  std::set<std::string, std::less<>> pending_;
  std::vector<std::string> done_keys_;  // done, not yet noted by the dispatcher
  std::size_t bytes_ = 0;
  bool closing_ = false;
  std::optional<OpError> failure_;
  std::uint64_t failure_seq_ = 0;
  std::atomic<bool> failed_{false};
  UnpackCounts counts_;
  std::vector<std::thread> threads_;
};
class Unpacker {
  struct Folder {
    std::vector<std::string> below;  // its resolved names below the target
    fs::path real;
    std::shared_ptr<Fd> fd;  // shared with the files being written into it
    bool made = false;       // made by this unpack: it holds nothing but its files and folders
  };
  using Folders = std::map<std::vector<std::string>, Folder>;  // by the entry's own names of them
  static constexpr std::size_t KEPT_FOLDERS = 64;
  static constexpr std::size_t MADE_FOLDERS = 8192;  // remembered as made, for fewer looks

 public:
  Unpacker(const fs::path& target, const AccessScope& scope) : target_(target), scope_(scope) {}

  Outcome<UnpackCounts> run(GzipReader& gz) {
    root_ = Fd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.fd < 0) return OpError{lossy_utf8(target_.native()) + ":" + sys_text(errno), "io"};
    PieceQueue q;
    std::thread reader([&] { read_archive(gz, q); });
    std::optional<OpError> failure;
    {
      WriterPool pool;
      try {
        write_pieces(q, pool);
      } catch (const std::exception& e) {
        pool.fail(seq_, OpError{e.what(), "io"});  // the threads are still joined
      }
      failure = pool.finish();
      counts_ = pool.counts();
    }
    folders_.clear();
    if (failure) q.stop();
    reader.join();
    if (!failure) failure = q.failure();
    if (failure) return *failure;
    return counts_;
  }

 private:
  // Takes the pieces in order until the end or the first failure of the disk. Small files go
  // to the pool whole; a file of more than one piece is written here, piece by piece.
  void write_pieces(PieceQueue& q, WriterPool& pool) {
    std::deque<Piece> batch;
    for (;;) {
      q.take(batch);
      if (batch.empty()) return;
      for (Piece& p : batch) {
        if (p.entry) {
          ++seq_;
          if (auto e = one_entry(*p.entry, p, pool)) return pool.fail(seq_, std::move(*e));
          if (pool.failed()) return;
        }
        if (file_.fd >= 0) {
          const std::string_view bytes(p.data.data(), p.data.size());
          auto e = sparse_ ? write_sparse_data(file_.fd, sparse_->regions, region_, region_at_, copied_, bytes)
                           : write_all(file_.fd, bytes);
          if (e) return pool.fail(seq_, std::move(*e));
          copied_ += p.data.size();
          if (p.last) {
            // The holes stay holes: the file only gets its length.
            if (sparse_ && ::ftruncate(file_.fd, static_cast<off_t>(sparse_->real_size)) != 0) {
              return pool.fail(seq_, OpError{sys_text(errno), "io"});
            }
            if (auto e = close_file(file_)) return pool.fail(seq_, std::move(*e));
            pool.count(sparse_ ? sparse_->real_size : copied_);
          }
        }
      }
      batch.clear();
    }
  }

  std::optional<OpError> one_entry(TarEntry& entry, Piece& piece, WriterPool& pool) {
    auto names = entry_components(entry.path);
    if (!names) return std::nullopt;
    const bool made = entry.kind == TarEntryKind::folder || entry.kind == TarEntryKind::file;
    fs::path real;
    std::vector<std::string> below;
    for (;;) {
      pool.note_done();
      auto resolved = resolve_entry(*names, pool);
      if (auto* e = std::get_if<OpError>(&resolved)) return *e;
      real = std::get<fs::path>(std::move(resolved));
      if (!path_within(real, target_)) return std::nullopt;
      if (check_write(scope_, real)) return std::nullopt;
      below = names_below(real, target_);
      if (below.empty()) return std::nullopt;  // the target itself, a folder already
      if (!made) return std::nullopt;
      // A file still pending on the way, here or below was not seen as it will be: look again
      // once it is written.
      const std::string key = join(below);
      if (pool.clear(key)) break;
      pool.wait_clear(key);
    }

    if (entry.kind == TarEntryKind::folder) {
      auto parent = parent_folder(below, *names, real);
      if (auto* e = std::get_if<OpError>(&parent)) return *e;
      const int dir = std::get<std::shared_ptr<Fd>>(parent)->fd;
      if (::mkdirat(dir, below.back().c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::fstatat(dir, below.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
          return OpError{sys_text(err), "io"};
        }
      } else if (made_.size() < MADE_FOLDERS) {
        made_.insert(join(below));
      }
      return std::nullopt;
    }
    auto parent = parent_folder(below, *names, real);
    if (auto* e = std::get_if<OpError>(&parent)) return *e;
    auto dir = std::get<std::shared_ptr<Fd>>(std::move(parent));
    if (piece.last && !entry.sparse) {
      pool.submit(FileJob{seq_, join(below), std::move(dir), below.back(), std::move(real), leaf_, std::move(piece.data)});
      piece.data = {};
      return std::nullopt;
    }
    auto file = create_file(dir->fd, below.back(), real, leaf_);
    if (auto* e = std::get_if<OpError>(&file)) return *e;
    file_ = std::get<Fd>(std::move(file));
    copied_ = 0;
    sparse_.reset();
    if (entry.sparse) sparse_ = std::move(entry);
    region_ = 0;
    region_at_ = 0;
    return std::nullopt;
  }

  static std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
      if (!out.empty()) out += '/';
      out += n;
    }
    return out;
  }

  // The entry's destination with every link resolved. Folders on the way are kept open under
  // the entry's own names: a walk starts at the deepest one kept and goes on one name at a
  // time while the names are folders that are no links; what the last name is in its folder
  // is kept for the file's creation. Anything else (a link, a file on the way) takes the full
  // resolution, once no file is pending that could change what it finds.
  Outcome<fs::path> resolve_entry(const std::vector<std::string>& names, WriterPool& pool) {
    leaf_ = Leaf{};
    if (auto walked = walk(names)) return *walked;
    leaf_ = Leaf{};
    pool.wait_idle();
    fs::path dest = target_;
    for (const auto& n : names) dest /= n;
    auto resolved = resolve_through_links(dest);
    if (auto* ec = std::get_if<std::error_code>(&resolved)) return OpError{io_error_text(*ec), "io"};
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
      auto root = std::make_shared<Fd>(::dup(root_.fd));
      if (root->fd < 0) return std::nullopt;
      it = keep({}, Folder{{}, target_, std::move(root)});
    }
    for (; depth < key.size(); ++depth) {
      struct stat st {};
      const char* name = key[depth].c_str();
      if (::fstatat(it->second.fd->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return std::nullopt;
        // Nothing more exists on the way, so no link either.
        fs::path real = it->second.real;
        for (std::size_t i = depth; i < names.size(); ++i) real /= names[i];
        leaf_.known = true;
        leaf_.exists = false;
        return real;
      }
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      auto fd = std::make_shared<Fd>(::openat(it->second.fd->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd->fd < 0) return std::nullopt;
      Folder next{it->second.below, it->second.real / key[depth], std::move(fd)};
      next.below.push_back(key[depth]);
      next.made = !made_.empty() && made_.count(join(next.below)) != 0;
      it = keep(std::vector<std::string>(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(depth) + 1), std::move(next));
    }
    // In a folder of our own the name is nothing or what an earlier entry made, never a link:
    // the file's creation looks for itself.
    if (it->second.made && names.back().size() <= NAME_MAX) return it->second.real / names.back();
    leaf_.exists = ::fstatat(it->second.fd->fd, names.back().c_str(), &leaf_.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (leaf_.exists && S_ISLNK(leaf_.st.st_mode)) return std::nullopt;
    if (!leaf_.exists && errno != ENOENT) return std::nullopt;
    leaf_.known = true;
    return it->second.real / names.back();
  }

  Folders::iterator keep(std::vector<std::string> key, Folder f) {
    if (folders_.size() >= KEPT_FOLDERS) folders_.clear();
    return folders_.insert_or_assign(std::move(key), std::move(f)).first;
  }

  // The open folder that holds `real` (created when missing, reached without following links),
  // kept under the entry's own names of it.
  std::variant<std::shared_ptr<Fd>, OpError> parent_folder(const std::vector<std::string>& below,
                                                           const std::vector<std::string>& raw, const fs::path& real) {
    std::vector<std::string> key(raw.begin(), raw.end() - 1);
    const std::vector<std::string> parent(below.begin(), below.end() - 1);
    if (auto it = folders_.find(key); it != folders_.end() && it->second.below == parent) return it->second.fd;
    leaf_ = Leaf{};
    auto opened = open_folders(root_, below, below.size() - 1);
    if (auto* e = std::get_if<OpError>(&opened)) return *e;
    auto fd = std::make_shared<Fd>(std::get<Fd>(std::move(opened)));
    return keep(std::move(key), Folder{parent, real.parent_path(), std::move(fd)})->second.fd;
  }

  fs::path target_;
  const AccessScope& scope_;
  Fd root_;
  Folders folders_;
  std::set<std::string> made_;  // folders this unpack made, by their names below the target
  Leaf leaf_;  // what the destination's name was in its folder, when resolve_entry looked there
  std::uint64_t seq_ = 0;  // the entry being handled, in archive order
  Fd file_;  // the file of several pieces, or the sparse file, whose data is being written
  std::uint64_t copied_ = 0;
  std::optional<TarEntry> sparse_;  // that file's entry, when it is sparse
  std::size_t region_ = 0;          // the region its next bytes go to
  std::uint64_t region_at_ = 0;     // where that region begins in the entry's data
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
  // What the target is when it is replaced, should it have changed since the part file was made.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) take_over(fd, st);
  // Data the disk could not take must not replace the target: a failed flush is a failed write.
  if (const std::error_code ec = flush_and_close(fd)) {
    ::unlink(part.c_str());
    return OpError{io_error_text(ec), "io"};
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return OpError{sys_text(errno), "io"};
  return count;
}

Outcome<std::uint64_t> receive_file(ChunkReader& reader, int fd, const fs::path& part, const fs::path& target) {
  return receive_file([&reader](std::span<char> b) { return reader.read(b); }, fd, part, target);
}

}  // namespace hand
