#pragma once
// Reading a tar stream entry by entry, exactly as its headers say: every 512-byte header has
// its checksum and numbers checked (octal text or GNU base-256), GNU long names and pax records
// are applied, and an entry's data is what the archive carries for it, never more. The first
// fault ends the reading for good; a failure of the source keeps its own text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/op_error.h"
#include "transfer/gzip_stream.h"

namespace hand {

enum class TarEntryKind {
  file,    // typeflag "0", NUL or "7", holding the file's own bytes
  folder,  // typeflag "5"
  other,   // links, devices, pipes and every type we do not know
};

// A stretch of a sparse file that the archive carries: `length` bytes of the entry's data, in
// order, go to `offset`; what lies between the stretches is a hole.
struct SparseRegion {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct TarEntry {
  std::string path;  // as stored: the pax path, else the long name, else the header's (with its prefix)
  char typeflag = '0';
  TarEntryKind kind = TarEntryKind::other;
  std::uint64_t size = 0;    // bytes of data the archive carries for the entry (after a map)
  std::uint64_t offset = 0;  // of its first header in the stream
  // A sparse file (GNU "S", pax sparse 0.0, 0.1 or 1.0): its regions are in order, do not
  // overlap, end within `real_size`, and their lengths add up to `size`.
  bool sparse = false;
  std::uint64_t real_size = 0;
  std::vector<SparseRegion> regions;
};

// Extended headers (long names, pax records, sparse maps) above this are refused rather than held.
inline constexpr std::uint64_t TAR_META_LIMIT = 1 << 20;

class TarReader {
 public:
  explicit TarReader(ByteSource source, std::size_t buffer_bytes = 256 * 1024);

  // The next entry, after what is left of the current one's data; none at the end marker or
  // when the data ends between two entries.
  Outcome<std::optional<TarEntry>> next();

  // Up to `max` bytes of the current entry's data, valid until the next call; empty once the
  // entry's data is complete.
  Outcome<std::span<const char>> data(std::size_t max);

 private:
  // At least `want` bytes (at most the buffer) in view, or fewer when the source has ended.
  std::optional<OpError> fill(std::size_t want);
  std::optional<OpError> skip(std::uint64_t n);
  Outcome<std::string> read_meta(std::uint64_t size, std::uint64_t at);
  std::optional<OpError> append(std::string& out, std::size_t n);
  std::optional<OpError> read_sparse_map(TarEntry& e, std::uint64_t at);
  OpError fail(std::string text);

  ByteSource source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;  // unread bytes are buf_[pos_, end_)
  std::size_t end_ = 0;
  bool source_ended_ = false;
  std::uint64_t offset_ = 0;  // stream offset of buf_[pos_]
  std::uint64_t remaining_ = 0;
  std::uint64_t padding_ = 0;
  bool at_end_ = false;
  std::optional<OpError> failed_;
};

}  // namespace hand
