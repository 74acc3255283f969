#pragma once
// The tables of the strict gb18030 decoder (scripts/gen-gb18030-table.py writes them).
#include <cstddef>
#include <cstdint>

namespace hand {

inline constexpr std::size_t GB18030_INDEX_SIZE = 23940;  // 126 lead bytes x 190 trail bytes
inline constexpr std::size_t GB18030_RANGES_SIZE = 207;

struct Gb18030Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

// Code point of each two-byte pointer: (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41)).
extern const std::uint16_t GB18030_INDEX[GB18030_INDEX_SIZE];
// Where each run of four-byte pointers starts, ascending; the last run covers the planes above the BMP.
extern const Gb18030Range GB18030_RANGES[GB18030_RANGES_SIZE];

}  // namespace hand
