#pragma once
// Packing a file or folder for "pull_tar": a tar archive, gzip'ed at level 1, cut into chunks
// of at least 256 KiB that go to the sending loop through a queue of 8.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/wake_signal.h"

namespace hand {

inline constexpr std::size_t TRANSFER_CHUNK_BYTES = 262144;
inline constexpr std::size_t PACK_QUEUE_CHUNKS = 8;
inline constexpr std::size_t PACK_READ_BYTES = 8192;
inline constexpr const char* PACK_CANCELLED_TEXT = "cancelled";

namespace detail {
struct PackQueueState {
  std::mutex mu;
  std::condition_variable room;
  std::deque<std::string> chunks;
  std::size_t capacity = PACK_QUEUE_CHUNKS;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakeSignal ready;  // a chunk came or the sender left
};
}  // namespace detail

// The packer's end: a blocking send for its plain thread. Released, the queue ends after the
// chunks already in it.
class PackSender {
 public:
  explicit PackSender(std::shared_ptr<detail::PackQueueState> st) : st_(std::move(st)) {}
  PackSender(PackSender&& o) noexcept : st_(std::move(o.st_)) {}
  PackSender(const PackSender&) = delete;
  ~PackSender() { release(); }
  // Waits while the queue is full; false when the receiver has gone.
  bool send(std::string chunk);
  void release();

 private:
  std::shared_ptr<detail::PackQueueState> st_;
};

// The sending loop's end. Released, every later send fails.
class PackReceiver {
 public:
  explicit PackReceiver(std::shared_ptr<detail::PackQueueState> st) : st_(std::move(st)) {}
  PackReceiver(PackReceiver&& o) noexcept : st_(std::move(o.st_)) {}
  PackReceiver(const PackReceiver&) = delete;
  ~PackReceiver() { release(); }
  // The next chunk; none once the sender has gone and the queue is empty.
  asio::awaitable<std::optional<std::string>> recv();
  void release();

 private:
  std::shared_ptr<detail::PackQueueState> st_;
};

std::pair<PackSender, PackReceiver> make_pack_queue(std::size_t capacity = PACK_QUEUE_CHUNKS);

// Collects the compressed bytes and hands them over in chunks of TRANSFER_CHUNK_BYTES or more.
class ChunkWriter {
 public:
  explicit ChunkWriter(PackSender tx) : tx_(std::move(tx)) {}
  // All of `bytes` accepted, or "cancelled" when the queue's receiver has gone.
  std::optional<std::string> write(std::string_view bytes);
  // The last, smaller chunk (if any bytes are left).
  std::optional<std::string> flush();
  void release() { tx_.release(); }

 private:
  std::string buffer_;
  PackSender tx_;
};

// Byte order of names: unsigned bytes, a prefix before the longer name.
bool entry_name_less(const std::string& a, const std::string& b);

// Packs `source` (a link-resolved path) into the queue; the agent's data folder and all under
// it are left out. Returns the failure's text, none on success; `tx` is released either way.
// Symbolic links, FIFOs, sockets and devices leave no entry; no file is opened that is not a
// regular file, and each file's data is exactly the size its header announced.
std::optional<std::string> pack_tar_gz(const std::filesystem::path& source, const std::filesystem::path& data_dir,
                                       PackSender tx);

}  // namespace hand
