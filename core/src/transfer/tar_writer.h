#pragma once
// The GNU tar headers of packed folders: 512-byte blocks, "ustar  " magic, octal numbers
// (base-256 when they do not fit), a long-name entry before names over 100 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/gzip_stream.h"

namespace hand {

inline constexpr std::size_t TAR_BLOCK = 512;

struct TarHeader {
  std::string name;  // components joined with "/", no trailing "/"
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  char typeflag = '0';
};

// The header block(s) of one entry: the long-name entry and its data first when needed.
std::string tar_header_blocks(const TarHeader& h);

// Zeros that pad `size` bytes of data to whole blocks.
std::size_t tar_padding(std::uint64_t size);

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink) : sink_(std::move(sink)) {}
  std::optional<std::string> header(const TarHeader& h);
  std::optional<std::string> data(std::string_view bytes) { return sink_(bytes); }
  std::optional<std::string> pad(std::uint64_t size);
  // The two zero blocks.
  std::optional<std::string> finish();

 private:
  ByteSink sink_;
};

}  // namespace hand
