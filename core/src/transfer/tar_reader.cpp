#include "transfer/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace hand {

namespace {

constexpr std::size_t BLOCK = 512;

std::uint64_t padding_of(std::uint64_t size) { return (BLOCK - size % BLOCK) % BLOCK; }

// A number field: octal text (blanks, digits, then blanks up to a NUL or the field's end;
// what follows the NUL is not looked at), or GNU base-256 (first byte 0x80, or 0xff for a
// negative number, then big-endian bytes). Anything else, or a value beyond 64 bits, is none.
std::optional<std::int64_t> tar_number(const unsigned char* f, std::size_t len) {
  if (f[0] == 0x80 || f[0] == 0xff) {
    const bool negative = f[0] == 0xff;
    const std::size_t k = len - 1;  // value bytes
    // The bytes beyond the last eight only extend the sign, and the sign must hold.
    for (std::size_t i = 1; i + 8 < len; ++i) {
      if (f[i] != (negative ? 0xff : 0x00)) return std::nullopt;
    }
    if (k >= 8 && ((f[len - 8] & 0x80) != 0) != negative) return std::nullopt;
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | f[i];
    return static_cast<std::int64_t>(v);
  }
  std::size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  while (i < len && f[i] == ' ') ++i;
  if (i < len && f[i] != '\0') return std::nullopt;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// A text field up to its first NUL.
std::string_view field_text(const unsigned char* f, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(std::memchr(f, '\0', len));
  return {reinterpret_cast<const char*>(f), p ? static_cast<std::size_t>(p - f) : len};
}

struct NumberField {
  const char* name;
  std::size_t at;
  std::size_t len;
};

constexpr NumberField NUMBER_FIELDS[] = {
    {"mode", 100, 8}, {"uid", 108, 8},        {"gid", 116, 8},       {"size", 124, 12},
    {"mtime", 136, 12}, {"devmajor", 329, 8}, {"devminor", 337, 8},
};

bool checksum_holds(const unsigned char* h, std::int64_t stored) {
  // Unsigned and (historical) signed sums, the checksum field counted as blanks.
  std::int64_t u = 8 * ' ', s = 8 * ' ';
  for (std::size_t i = 0; i < BLOCK; ++i) {
    if (i >= 148 && i < 156) continue;
    u += h[i];
    s += static_cast<signed char>(h[i]);
  }
  return stored == u || stored == s;
}

bool all_zero(const unsigned char* h) {
  return std::all_of(h, h + BLOCK, [](unsigned char c) { return c == 0; });
}

std::string damaged(std::uint64_t at, std::string_view why) {
  return "damaged tar header at byte " + std::to_string(at) + ": " + std::string(why);
}

constexpr const char* TRUNCATED = "tar archive ends unexpectedly";
constexpr const char* BAD_SPARSE_MAP = "bad sparse map";

// Decimal digits only; 19 of them cannot overflow 64 bits.
std::optional<std::uint64_t> tar_decimal(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (x > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return x;
}

// What an entry's pax records say about it.
struct PaxInfo {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  // GNU sparse records: 0.0 repeats offset and numbytes, 0.1 has one map, 1.0 its version.
  bool sparse = false;
  bool sparse_ok = true;  // every sparse number read, and 0.0's pairs complete
  std::optional<std::string> sparse_name;
  std::optional<std::uint64_t> sparse_real_size;
  std::optional<std::uint64_t> sparse_blocks;
  std::optional<std::string> sparse_map;
  std::vector<SparseRegion> sparse_pairs;
  bool sparse_pair_open = false;  // an offset waits for its numbytes
  std::optional<std::string> sparse_major, sparse_minor;
};

void apply_sparse_record(PaxInfo& p, std::string_view key, std::string_view value) {
  if (key == "name") {
    p.sparse_name = std::string(value.substr(0, value.find('\0')));
    return;
  }
  p.sparse = true;
  if (key == "major") {
    p.sparse_major = std::string(value);
  } else if (key == "minor") {
    p.sparse_minor = std::string(value);
  } else if (key == "map") {
    p.sparse_map = std::string(value);
  } else if (key == "size" || key == "realsize" || key == "numblocks" || key == "offset" || key == "numbytes") {
    const auto v = tar_decimal(value);
    if (!v) {
      p.sparse_ok = false;
    } else if (key == "numblocks") {
      p.sparse_blocks = v;
    } else if (key == "offset") {
      if (p.sparse_pair_open) p.sparse_ok = false;
      p.sparse_pairs.push_back(SparseRegion{*v, 0});
      p.sparse_pair_open = true;
    } else if (key == "numbytes") {
      if (!p.sparse_pair_open) p.sparse_ok = false;
      if (!p.sparse_pairs.empty()) p.sparse_pairs.back().length = *v;
      p.sparse_pair_open = false;
    } else {
      p.sparse_real_size = v;
    }
  }
}

// Regions in order, apart, within the real size, carrying exactly the stored data.
bool sparse_map_holds(const std::vector<SparseRegion>& map, std::uint64_t real_size, std::uint64_t stored) {
  std::uint64_t end = 0, sum = 0;
  for (const auto& r : map) {
    if (r.offset < end || r.length > real_size || r.offset > real_size - r.length) return false;
    end = r.offset + r.length;
    sum += r.length;  // the regions lie apart within the real size: no overflow
  }
  return sum == stored;
}

// "offset,length,offset,length..." of pax sparse 0.1.
std::optional<std::vector<SparseRegion>> sparse_map_text(std::string_view text) {
  std::vector<SparseRegion> out;
  if (text.empty()) return out;
  std::vector<std::uint64_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const auto v = tar_decimal(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!v) return std::nullopt;
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < numbers.size(); i += 2) out.push_back(SparseRegion{numbers[i], numbers[i + 1]});
  return out;
}

// The slots of an old GNU sparse map (12 bytes of offset, 12 of length each). The map ends at
// the first unused (all-NUL) slot; a used slot after that, or a number that is none, is damage.
bool add_sparse_slots(const unsigned char* p, std::size_t slots, std::vector<SparseRegion>& out, bool& ended) {
  for (std::size_t i = 0; i < slots; ++i) {
    const unsigned char* slot = p + 24 * i;
    if (std::all_of(slot, slot + 24, [](unsigned char c) { return c == 0; })) {
      ended = true;
      continue;
    }
    if (ended) return false;
    const auto offset = tar_number(slot, 12);
    const auto length = tar_number(slot + 12, 12);
    if (!offset || !length || *offset < 0 || *length < 0) return false;
    out.push_back(SparseRegion{static_cast<std::uint64_t>(*offset), static_cast<std::uint64_t>(*length)});
  }
  return true;
}

// Records "LEN KEY=VALUE\n" up to the end or to NUL padding; `apply` is null for a global
// header, whose records are checked and then left unused.
bool parse_pax(std::string_view d, PaxInfo* apply, bool& size_ok) {
  size_ok = true;
  std::size_t pos = 0;
  while (pos < d.size() && d[pos] != '\0') {
    std::size_t i = pos;
    std::uint64_t len = 0;
    while (i < d.size() && i - pos < 20 && d[i] >= '0' && d[i] <= '9') len = len * 10 + static_cast<std::uint64_t>(d[i++] - '0');
    if (i == pos || i >= d.size() || d[i] != ' ') return false;
    if (len < 5 || len > d.size() - pos || d[pos + len - 1] != '\n') return false;
    const std::string_view kv = d.substr(i + 1, pos + len - 1 - (i + 1));
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    if (apply) {
      if (key == "path") {
        apply->path = std::string(value.substr(0, value.find('\0')));
      } else if (key == "size") {
        const auto v = tar_decimal(value);
        if (!v) size_ok = false;
        apply->size = v.value_or(0);
      } else if (key.starts_with("GNU.sparse.")) {
        apply_sparse_record(*apply, key.substr(11), value);
      }
    }
    pos += len;
  }
  return std::all_of(d.begin() + static_cast<std::ptrdiff_t>(pos), d.end(), [](char c) { return c == '\0'; });
}

}  // namespace

TarReader::TarReader(ByteSource source, std::size_t buffer_bytes)
    : source_(std::move(source)), buf_(std::max(buffer_bytes, 2 * BLOCK)) {}

OpError TarReader::fail(std::string text) {
  failed_ = OpError{std::move(text), "io"};
  return *failed_;
}

std::optional<OpError> TarReader::fill(std::size_t want) {
  if (end_ - pos_ >= want) return std::nullopt;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < want && !source_ended_) {
    auto got = source_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (auto* e = std::get_if<OpError>(&got)) return fail(e->message);
    const std::size_t n = std::get<std::size_t>(got);
    if (n == 0) source_ended_ = true;
    end_ += n;
  }
  return std::nullopt;
}

std::optional<OpError> TarReader::skip(std::uint64_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (auto e = fill(1)) return e;
      if (pos_ == end_) return fail(TRUNCATED);
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
    pos_ += k;
    offset_ += k;
    n -= k;
  }
  return std::nullopt;
}

std::optional<OpError> TarReader::append(std::string& out, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (auto e = fill(1)) return e;
      if (pos_ == end_) return fail(TRUNCATED);
    }
    const std::size_t k = std::min(n, end_ - pos_);
    out.append(buf_.data() + pos_, k);
    pos_ += k;
    offset_ += k;
    n -= k;
  }
  return std::nullopt;
}

namespace {
std::string tar_meta_too_large(std::uint64_t at, std::uint64_t size) {
  return "tar header at byte " + std::to_string(at) + ": extended header of " + std::to_string(size) + " bytes is too large";
}
}  // namespace

Outcome<std::string> TarReader::read_meta(std::uint64_t size, std::uint64_t at) {
  if (size > TAR_META_LIMIT) return fail(tar_meta_too_large(at, size));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  if (auto e = append(out, static_cast<std::size_t>(size))) return *e;
  if (auto e = skip(padding_of(size))) return *e;
  return out;
}

// Sparse 1.0 keeps its map at the front of the entry's data: the count of regions, then the
// offset and length of each, decimal numbers each ending in a newline, NUL-padded to a block.
std::optional<OpError> TarReader::read_sparse_map(TarEntry& e, std::uint64_t at) {
  std::string text;
  std::size_t pos = 0;
  std::optional<std::uint64_t> count;
  std::vector<std::uint64_t> numbers;
  while (!count || numbers.size() < 2 * *count) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      if (text.size() + BLOCK > e.size) return fail(damaged(at, BAD_SPARSE_MAP));
      if (text.size() + BLOCK > TAR_META_LIMIT) return fail(tar_meta_too_large(at, text.size() + BLOCK));
      if (auto err = append(text, BLOCK)) return err;
      continue;
    }
    const auto v = tar_decimal(std::string_view(text).substr(pos, nl - pos));
    if (!v) return fail(damaged(at, BAD_SPARSE_MAP));
    pos = nl + 1;
    if (count) {
      numbers.push_back(*v);
    } else {
      count = *v;
    }
  }
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), [](char c) { return c == '\0'; })) {
    return fail(damaged(at, BAD_SPARSE_MAP));
  }
  for (std::size_t i = 0; i < numbers.size(); i += 2) e.regions.push_back(SparseRegion{numbers[i], numbers[i + 1]});
  e.size -= text.size();
  return std::nullopt;
}

Outcome<std::optional<TarEntry>> TarReader::next() {
  if (failed_) return *failed_;
  if (at_end_) return std::optional<TarEntry>{};
  if (auto e = skip(remaining_ + padding_)) return *e;
  remaining_ = padding_ = 0;

  std::optional<std::string> long_name;
  PaxInfo pax;
  bool extended = false;  // an extended header waits for its entry
  std::uint64_t first = offset_;
  for (;;) {
    if (auto e = fill(BLOCK)) return *e;
    const std::uint64_t at = offset_;
    if (end_ - pos_ < BLOCK) {
      if (end_ == pos_ && !extended) {
        at_end_ = true;
        return std::optional<TarEntry>{};
      }
      return fail(TRUNCATED);
    }
    unsigned char h[BLOCK];
    std::memcpy(h, buf_.data() + pos_, BLOCK);
    pos_ += BLOCK;
    offset_ += BLOCK;
    if (all_zero(h)) {
      if (extended) return fail(TRUNCATED);
      at_end_ = true;
      return std::optional<TarEntry>{};
    }
    const auto sum = tar_number(h + 148, 8);
    if (!sum) return fail(damaged(at, "the checksum is not a number"));
    if (!checksum_holds(h, *sum)) return fail(damaged(at, "bad checksum"));
    std::int64_t size = 0;
    for (const auto& f : NUMBER_FIELDS) {
      const auto v = tar_number(h + f.at, f.len);
      if (!v || (f.at == 124 && *v < 0)) return fail(damaged(at, std::string("the ") + f.name + " is not a number"));
      if (f.at == 124) size = *v;
    }
    const char type = static_cast<char>(h[156]);
    // "X" is the older Solaris spelling of "x".
    if (type == 'L' || type == 'K' || type == 'x' || type == 'X' || type == 'g') {
      auto meta = read_meta(static_cast<std::uint64_t>(size), at);
      if (auto* e = std::get_if<OpError>(&meta)) return *e;
      const std::string& d = std::get<std::string>(meta);
      if (type == 'L') {
        long_name = d.substr(0, d.find('\0'));
      } else if (type != 'K') {
        bool size_ok = true;
        if (!parse_pax(d, type == 'g' ? nullptr : &pax, size_ok)) return fail(damaged(at, "malformed pax record"));
        if (!size_ok) return fail(damaged(at, "the pax size is not a number"));
      }
      // A global header announces no entry of its own.
      if (type != 'g') extended = true;
      continue;
    }
    std::vector<SparseRegion> old_map;
    std::int64_t old_real_size = 0;
    // A sparse map's faults are told at the entry's first header (its pax records, its long name).
    if (type == 'S') {
      // An old GNU sparse file: four slots here, then extension blocks of 21 while the flag says
      // more follow; the real size at 483.
      bool ended = false;
      if (!add_sparse_slots(h + 386, 4, old_map, ended)) return fail(damaged(first, BAD_SPARSE_MAP));
      const auto real = tar_number(h + 483, 12);
      if (!real || *real < 0) return fail(damaged(first, BAD_SPARSE_MAP));
      old_real_size = *real;
      bool more = h[482] != 0;
      std::uint64_t extension_bytes = 0;
      while (more) {
        if (ended) return fail(damaged(first, BAD_SPARSE_MAP));
        extension_bytes += BLOCK;
        if (extension_bytes > TAR_META_LIMIT) return fail(tar_meta_too_large(first, extension_bytes));
        if (auto e = fill(BLOCK)) return *e;
        if (end_ - pos_ < BLOCK) return fail(TRUNCATED);
        const auto* x = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        if (!add_sparse_slots(x, 21, old_map, ended)) return fail(damaged(first, BAD_SPARSE_MAP));
        more = x[504] != 0;
        pos_ += BLOCK;
        offset_ += BLOCK;
      }
    }

    TarEntry e;
    e.offset = first;
    e.typeflag = type;
    if (pax.sparse_name) {
      e.path = *pax.sparse_name;
    } else if (pax.path) {
      e.path = *pax.path;
    } else if (long_name) {
      e.path = *long_name;
    } else {
      e.path = std::string(field_text(h, 100));
      // The POSIX prefix; GNU headers keep other fields in that place.
      const std::string_view prefix = field_text(h + 345, 155);
      if (std::memcmp(h + 257, "ustar\0", 6) == 0 && !prefix.empty()) e.path = std::string(prefix) + "/" + e.path;
    }
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (regular || type == 'S') {
      e.kind = TarEntryKind::file;
    } else if (type == '5') {
      e.kind = TarEntryKind::folder;
    }
    // Links, devices, folders and pipes carry no data whatever their size says.
    const bool has_data = !(type >= '1' && type <= '6');
    e.size = has_data ? pax.size.value_or(static_cast<std::uint64_t>(size)) : 0;
    if (type == 'S') {
      e.sparse = true;
      e.real_size = static_cast<std::uint64_t>(old_real_size);
      e.regions = std::move(old_map);
    } else if (regular && pax.sparse) {
      e.sparse = true;
      if (!pax.sparse_ok || !pax.sparse_real_size) return fail(damaged(first, BAD_SPARSE_MAP));
      e.real_size = *pax.sparse_real_size;
      if (pax.sparse_major || pax.sparse_minor) {
        if (pax.sparse_major != "1" || pax.sparse_minor != "0" || pax.sparse_map || !pax.sparse_pairs.empty()) {
          return fail(damaged(first, BAD_SPARSE_MAP));
        }
        if (auto err = read_sparse_map(e, first)) return *err;
      } else if (pax.sparse_map) {
        auto map = sparse_map_text(*pax.sparse_map);
        if (!map || !pax.sparse_pairs.empty()) return fail(damaged(first, BAD_SPARSE_MAP));
        e.regions = std::move(*map);
      } else {
        if (pax.sparse_pair_open) return fail(damaged(first, BAD_SPARSE_MAP));
        e.regions = std::move(pax.sparse_pairs);
      }
      if (pax.sparse_blocks && *pax.sparse_blocks != e.regions.size()) return fail(damaged(first, BAD_SPARSE_MAP));
    }
    if (e.sparse && !sparse_map_holds(e.regions, e.real_size, e.size)) return fail(damaged(first, BAD_SPARSE_MAP));
    remaining_ = e.size;
    padding_ = padding_of(e.size);
    return std::optional<TarEntry>{std::move(e)};
  }
}

Outcome<std::span<const char>> TarReader::data(std::size_t max) {
  if (failed_) return *failed_;
  if (remaining_ == 0 || max == 0) return std::span<const char>{};
  if (pos_ == end_) {
    if (auto e = fill(1)) return *e;
    if (pos_ == end_) return fail(TRUNCATED);
  }
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, end_ - pos_, max}));
  std::span<const char> out(buf_.data() + pos_, k);
  pos_ += k;
  offset_ += k;
  remaining_ -= k;
  return out;
}

}  // namespace hand
