#include "util/text_decode.h"

#include <algorithm>
#include <cstdint>

#include "util/gb18030_table.h"
#include "util/utf8.h"

namespace hand {

namespace {

bool is_lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool is_digit(unsigned char b) { return b >= 0x30 && b <= 0x39; }
bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// The code point of a four-byte pointer, or none.
std::optional<char32_t> ranges_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return U'\uE7C7';
  const auto* end = GB18030_RANGES + GB18030_RANGES_SIZE;
  const auto* it = std::upper_bound(GB18030_RANGES, end, pointer,
                                    [](std::uint32_t p, const Gb18030Range& r) { return p < r.pointer; });
  --it;  // the first range starts at pointer 0
  return static_cast<char32_t>(it->code_point + (pointer - it->pointer));
}

// Length of a well-formed UTF-8 sequence starting at `s[i]` (1-4), 0 when ill-formed, or -1
// when the input ends inside a sequence that is well-formed so far.
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

struct Utf8Scan {
  std::size_t valid = 0;         // length of the valid prefix
  bool only_incomplete = false;  // what follows is the start of a well-formed sequence
};

Utf8Scan scan_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = utf8_sequence(s, i);
    if (n <= 0) return Utf8Scan{i, n < 0};
    i += static_cast<std::size_t>(n);
  }
  return Utf8Scan{i, false};
}

}  // namespace

std::optional<std::string> decode_gb18030(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x80) {
      append_utf8(out, U'\u20AC');
      ++i;
    } else if (b == 0xFF) {
      return std::nullopt;
    } else {
      if (i + 1 >= n) return std::nullopt;
      const unsigned char b2 = at(i + 1);
      if (is_digit(b2)) {
        if (i + 3 >= n || !is_lead(at(i + 2)) || !is_digit(at(i + 3))) return std::nullopt;
        const std::uint32_t pointer = (b - 0x81u) * 12600u + (b2 - 0x30u) * 1260u + (at(i + 2) - 0x81u) * 10u +
                                      (at(i + 3) - 0x30u);
        const auto cp = ranges_code_point(pointer);
        if (!cp) return std::nullopt;
        append_utf8(out, *cp);
        i += 4;
      } else {
        if (b2 < 0x40 || b2 == 0x7F || b2 == 0xFF) return std::nullopt;
        const unsigned offset = b2 < 0x7F ? 0x40 : 0x41;
        append_utf8(out, GB18030_INDEX[(b - 0x81u) * 190u + (b2 - offset)]);
        i += 2;
      }
    }
  }
  return out;
}

std::optional<Gb18030Prefix> decode_gb18030_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto from_end = [&](std::size_t k) { return static_cast<unsigned char>(bytes[n - k]); };
  for (std::size_t cut = 0; cut <= std::min<std::size_t>(n, 3); ++cut) {
    if (cut == 1 && !is_lead(from_end(1))) continue;
    if (cut == 2 && !(is_lead(from_end(2)) && is_digit(from_end(1)))) continue;
    if (cut == 3 && !(is_lead(from_end(3)) && is_digit(from_end(2)) && is_lead(from_end(1)))) continue;
    if (auto text = decode_gb18030(bytes.substr(0, n - cut))) return Gb18030Prefix{std::move(*text), n - cut};
  }
  return std::nullopt;
}

DecodedText decode_text(std::string_view bytes) {
  const Utf8Scan scan = scan_utf8(bytes);
  if (scan.valid == bytes.size()) return DecodedText{std::string(bytes), ENCODING_UTF8, bytes.size()};
  if (scan.only_incomplete && scan.valid > 0) {
    return DecodedText{std::string(bytes.substr(0, scan.valid)), ENCODING_UTF8, scan.valid};
  }
  if (auto gb = decode_gb18030_prefix(bytes)) return DecodedText{std::move(gb->text), ENCODING_GB18030, gb->used};
  return DecodedText{lossy_utf8(bytes), ENCODING_UTF8_LOSSY, bytes.size()};
}

std::string decode_output_tail(std::string_view bytes) {
  std::size_t skip = 0;
  while (skip < 3 && skip < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[skip]))) ++skip;
  const std::string_view rest = bytes.substr(skip);
  const Utf8Scan scan = scan_utf8(rest);
  if (scan.valid == rest.size() || scan.only_incomplete) return std::string(rest.substr(0, scan.valid));
  for (std::size_t offset = 0; offset < std::min<std::size_t>(bytes.size(), 4); ++offset) {
    if (auto gb = decode_gb18030_prefix(bytes.substr(offset))) return std::move(gb->text);
  }
  return lossy_utf8(rest);
}

}  // namespace hand
