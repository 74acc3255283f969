#include "transfer/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "access/perms.h"
#include "state/fs_values.h"
#include "transfer/gzip_stream.h"
#include "transfer/tar_writer.h"
#include "transfer/transfer_paths.h"
#include "util/utf8.h"

namespace hand {

bool PackSender::send(std::string chunk) {
  if (!st_) return false;
  {
    std::unique_lock lock(st_->mu);
    st_->room.wait(lock, [&] { return st_->receiver_gone || st_->chunks.size() < st_->capacity; });
    if (st_->receiver_gone) return false;
    st_->chunks.push_back(std::move(chunk));
  }
  st_->ready.wake_all();
  return true;
}

void PackSender::release() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->sender_gone = true;
  }
  st_->ready.wake_all();
  st_.reset();
}

asio::awaitable<std::optional<std::string>> PackReceiver::recv() {
  if (!st_) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Armed before looking, so a chunk queued in between still wakes the wait.
    auto listener = st_->ready.listen(ex);
    {
      std::lock_guard lock(st_->mu);
      if (!st_->chunks.empty()) {
        std::string chunk = std::move(st_->chunks.front());
        st_->chunks.pop_front();
        st_->room.notify_one();
        co_return chunk;
      }
      if (st_->sender_gone) co_return std::nullopt;
    }
    co_await listener.wait();
  }
}

void PackReceiver::release() {
  if (!st_) return;
  {
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
    st_->chunks.clear();
  }
  st_->room.notify_all();
  st_.reset();
}

std::pair<PackSender, PackReceiver> make_pack_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::PackQueueState>();
  st->capacity = capacity;
  return {PackSender(st), PackReceiver(st)};
}

std::optional<std::string> ChunkWriter::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= TRANSFER_CHUNK_BYTES) {
    std::string chunk = std::move(buffer_);
    buffer_ = std::string();
    buffer_.reserve(TRANSFER_CHUNK_BYTES + GZIP_OUTPUT_BYTES);
    if (!tx_.send(std::move(chunk))) return std::string(PACK_CANCELLED_TEXT);
  }
  return std::nullopt;
}

std::optional<std::string> ChunkWriter::flush() {
  if (buffer_.empty()) return std::nullopt;
  std::string chunk = std::move(buffer_);
  buffer_ = std::string();
  if (!tx_.send(std::move(chunk))) return std::string(PACK_CANCELLED_TEXT);
  return std::nullopt;
}

bool entry_name_less(const std::string& a, const std::string& b) {
  // std::string compares bytes as unsigned char, the shorter first on a common prefix.
  return a.compare(b) < 0;
}

namespace {

namespace fs = std::filesystem;

struct PackError {
  std::string text;
};

std::string metadata_error(int err, const fs::path& p) {
  return sys_text(err) + " when getting metadata for " + lossy_utf8(p.native());
}

// No write bit at all: the file is read-only.
bool read_only(mode_t mode) { return (mode & 0222) == 0; }

class Packer {
 public:
  Packer(ByteSink sink, fs::path excluded) : tar_(std::move(sink)), excluded_(std::move(excluded)) {}

  TarWriter& tar() { return tar_; }

  // A regular file under `name`; a permission-denied metadata read or open is reported as
  // `skipped` when `may_skip`. Anything that is not a regular file leaves no entry.
  std::optional<std::string> add_file(const fs::path& path, const std::string& name, bool may_skip) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int err = errno;
      if (may_skip && err == EACCES) return std::nullopt;
      return metadata_error(err, path);
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      const int err = errno;
      if (may_skip && err == EACCES) return std::nullopt;
      return sys_text(err);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return metadata_error(errno, path);
    // Swapped for something else since the look: leave it out.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return std::nullopt;
    if (!is_valid_utf8(name)) return "the name is not valid Unicode: " + lossy_utf8(path.native());
    const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
    if (auto e = tar_.header(TarHeader{name, read_only(opened.st_mode) ? 0444u : 0644u, size, opened.st_mtim.tv_sec, '0'}))
      return e;
    std::uint64_t left = size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf_));
      const ssize_t n = ::read(fd, buf_, want);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return sys_text(errno);
      }
      if (n == 0) {
        // Shrunk while packed: the announced size is kept with zeros.
        std::memset(buf_, 0, want);
        if (auto e = tar_.data(std::string_view(buf_, want))) return e;
        left -= want;
        continue;
      }
      if (auto e = tar_.data(std::string_view(buf_, static_cast<std::size_t>(n)))) return e;
      left -= static_cast<std::uint64_t>(n);
    }
    return tar_.pad(size);
  }

  std::optional<std::string> pack_dir(const fs::path& folder, const std::string& prefix) {
    struct Item {
      std::string name;
      unsigned char type;
    };
    std::vector<Item> items;
    dev_t folder_dev = 0;
    {
      const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) return sys_text(errno);
      struct stat fst {};
      if (::fstat(dfd, &fst) == 0) folder_dev = fst.st_dev;
      DIR* dir = ::fdopendir(dfd);
      if (!dir) {
        const int err = errno;
        ::close(dfd);
        return sys_text(err);
      }
      while (dirent* d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        items.push_back(Item{d->d_name, d->d_type});
      }
      ::closedir(dir);
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return entry_name_less(a.name, b.name); });
    for (Item& item : items) {
      const fs::path path = folder / item.name;
      const std::string name = prefix.empty() ? item.name : prefix + "/" + item.name;
      if (path_within(path, excluded_)) continue;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (item.type == DT_DIR) return metadata_error(errno, path);
        if (errno == EACCES || errno == ENOENT) continue;
        return metadata_error(errno, path);
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != folder_dev) continue;  // a mount point: another file system
        if (!is_valid_utf8(item.name)) return "the name is not valid Unicode: " + lossy_utf8(path.native());
        if (auto e = tar_.header(TarHeader{name, read_only(st.st_mode) ? 0555u : 0755u, 0, st.st_mtim.tv_sec, '5'}))
          return e;
        if (auto e = pack_dir(path, name)) return e;
        continue;
      }
      if (auto e = add_file(path, name, true)) return e;
    }
    return std::nullopt;
  }

 private:
  TarWriter tar_;
  fs::path excluded_;
  char buf_[PACK_READ_BYTES];
};

}  // namespace

std::optional<std::string> pack_tar_gz(const fs::path& source, const fs::path& data_dir, PackSender tx) {
  ChunkWriter chunks(std::move(tx));
  GzipWriter gz([&](std::string_view b) { return chunks.write(b); });
  fs::path excluded = data_dir;
  if (auto r = resolve_through_links(data_dir); std::holds_alternative<fs::path>(r)) excluded = std::get<fs::path>(r);
  auto packer = std::make_unique<Packer>([&](std::string_view b) { return gz.write(b); }, excluded);

  std::optional<std::string> error;
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = packer->pack_dir(source, "");
  } else {
    error = packer->add_file(source, file_name_text(source), false);
  }
  if (!error) error = packer->tar().finish();
  if (!error) error = gz.finish();
  if (!error) error = chunks.flush();
  if (error) {
    // The archive and the member are still ended into the writer; a full chunk may go out.
    (void)packer->tar().finish();
    (void)gz.finish();
  }
  chunks.release();
  return error;
}

}  // namespace hand
