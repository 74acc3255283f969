#pragma once
// A gzip stream written and read through ISA-L: one member of level-1 deflate with a fixed
// 10-byte header, and a streaming inflate that reads every member, as `gzip -d` does.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "state/op_error.h"

namespace hand {

// A byte sink's write: everything accepted, or the text of its failure.
using ByteSink = std::function<std::optional<std::string>(std::string_view)>;
// A byte source's read: the count put at the front of the buffer (0 at the end), or a failure.
using ByteSource = std::function<Outcome<std::size_t>(std::span<char>)>;

inline constexpr std::size_t GZIP_OUTPUT_BYTES = 32768;  // the encoder's own output buffer
inline constexpr std::size_t GZIP_INPUT_BYTES = 32768;   // the decoder's input buffer

// 1f 8b 08 00, mtime 0, extra flags 4 (fastest), OS 255 (unknown).
inline constexpr unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};

class GzipWriter {
 public:
  explicit GzipWriter(ByteSink sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  std::optional<std::string> write(std::string_view data);
  // The last deflate block and the trailer (CRC-32 and length, little-endian). Once only.
  std::optional<std::string> finish();
  bool finished() const { return finished_; }

 private:
  std::optional<std::string> run(bool last);
  struct State;
  std::unique_ptr<State> st_;
  ByteSink sink_;
  bool header_sent_ = false;
  bool finished_ = false;
};

class GzipReader {
 public:
  explicit GzipReader(ByteSource source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decoded bytes of the members one after the other, 0 once the source has ended after a
  // complete member (zero bytes may pad it). Anything else after a member is a failure, and so
  // is an end inside one. The source is never read again after it reported its end. A failure
  // of the source keeps its text; a fault found after some output comes with the next read.
  Outcome<std::size_t> read(std::span<char> out);

 private:
  struct State;
  std::unique_ptr<State> st_;
  ByteSource source_;
  bool source_ended_ = false;
  bool member_done_ = false;
  bool zeros_ = false;  // zero bytes after a member: only more of them may follow
  std::optional<OpError> pending_;
};

}  // namespace hand
