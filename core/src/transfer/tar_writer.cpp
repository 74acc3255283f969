#include "transfer/tar_writer.h"

#include <cstring>

namespace hand {

namespace {

// Octal digits filling the field, NUL last; base-256 (first byte's high bit set, two's
// complement big-endian) when the value does not fit or is negative.
void put_number(char* field, std::size_t len, std::int64_t value) {
  const std::size_t digits = len - 1;
  const bool fits = value >= 0 && (digits >= 22 || static_cast<std::uint64_t>(value) < (std::uint64_t{1} << (3 * digits)));
  if (fits) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  std::uint64_t v = static_cast<std::uint64_t>(value);
  for (std::size_t i = len; i-- > 0;) {
    field[i] = static_cast<char>(v & 0xff);
    v = value < 0 ? (v >> 8) | (std::uint64_t{0xff} << 56) : v >> 8;
  }
  field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
}

void put_text(char* field, std::size_t len, std::string_view text) {
  std::memcpy(field, text.data(), std::min(len, text.size()));
}

std::string one_block(std::string_view name, std::uint32_t mode, std::uint64_t size, std::int64_t mtime, char type) {
  std::string b(TAR_BLOCK, '\0');
  char* p = b.data();
  put_text(p, 100, name);
  put_number(p + 100, 8, mode);
  put_number(p + 108, 8, 0);
  put_number(p + 116, 8, 0);
  put_number(p + 124, 12, static_cast<std::int64_t>(size));
  put_number(p + 136, 12, mtime);
  p[156] = type;
  std::memcpy(p + 257, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
  put_number(p + 329, 8, 0);
  put_number(p + 337, 8, 0);
  std::memset(p + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  put_number(p + 148, 7, sum);  // six digits, NUL, then the space left in place
  return b;
}

}  // namespace

std::size_t tar_padding(std::uint64_t size) { return static_cast<std::size_t>((TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK); }

std::string tar_header_blocks(const TarHeader& h) {
  std::string out;
  if (h.name.size() > 100) {
    const std::uint64_t len = h.name.size() + 1;
    out += one_block("././@LongLink", 0644, len, 0, 'L');
    out += h.name;
    out.push_back('\0');
    out.append(tar_padding(len), '\0');
  }
  out += one_block(h.name, h.mode, h.size, h.mtime, h.typeflag);
  return out;
}

std::optional<std::string> TarWriter::header(const TarHeader& h) { return sink_(tar_header_blocks(h)); }

std::optional<std::string> TarWriter::pad(std::uint64_t size) {
  static const char zeros[TAR_BLOCK] = {};
  const std::size_t n = tar_padding(size);
  if (n == 0) return std::nullopt;
  return sink_(std::string_view(zeros, n));
}

std::optional<std::string> TarWriter::finish() {
  static const char zeros[2 * TAR_BLOCK] = {};
  return sink_(std::string_view(zeros, sizeof zeros));
}

}  // namespace hand
