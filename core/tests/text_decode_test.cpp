// Decoding bytes of no declared encoding: UTF-8, strict GB18030 (the WHATWG decoder), lossy
// UTF-8. glibc's iconv is the reference for GB18030 wherever WHATWG agrees with it.
#include <gtest/gtest.h>

#include <iconv.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "util/text_decode.h"
#include "util/utf8.h"

namespace {

using hand::decode_gb18030;
using hand::decode_gb18030_prefix;
using hand::decode_output_tail;
using hand::decode_text;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string utf8(char32_t cp) {
  std::string s;
  hand::append_utf8(s, cp);
  return s;
}

const std::string FFFD = "\xEF\xBF\xBD";

TEST(DecodeText, Cases) {
  struct Case {
    std::string in;
    std::string text;
    std::string label;
    std::size_t used;
  };
  const Case cases[] = {
      {"", "", "utf-8", 0},
      {"abc", "abc", "utf-8", 3},
      {"abc" + bytes({0xE4, 0xB8}), "abc", "utf-8", 3},
      // An incomplete character alone is no UTF-8 case: E4 B8 is a whole GB18030 character.
      {bytes({0xE4, 0xB8}), "涓", "gb18030", 2},
      {bytes({0xC4, 0xE3, 0xBA, 0xC3}), "你好", "gb18030", 4},
      {bytes({0xC4, 0xE3, 0xBA}), "你", "gb18030", 2},
      {bytes({0xC4, 0xE3, 0x81, 0x30}), "你", "gb18030", 2},
      {bytes({0xC4, 0xE3, 0x81, 0x30, 0x81}), "你", "gb18030", 2},
      {bytes({0xFF, 0xFF}), FFFD + FFFD, "utf-8(有乱码)", 2},
      // UTF-8 Chinese with a stray byte that reads as GB18030 as a whole.
      {bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, 0x41, 0x80}), "涓" + utf8(0xE15F) + "枃A€", "gb18030", 8},
      // A byte-order mark is data.
      {bytes({0xEF, 0xBB, 0xBF, 0x61}), bytes({0xEF, 0xBB, 0xBF, 0x61}), "utf-8", 4},
      // A fourth byte that is no digit fails every cut.
      {bytes({0xC4, 0xE3, 0x81, 0x30, 0x81, 0x29}), FFFD + FFFD + "0" + FFFD + ")", "utf-8(有乱码)", 6},
      {bytes({0x81, 0x7F}), FFFD + "\x7F", "utf-8(有乱码)", 2},
      {bytes({0x81}), "", "gb18030", 0},
  };
  for (const auto& c : cases) {
    const auto d = decode_text(c.in);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.in);
    EXPECT_EQ(std::string(d.label), c.label) << testing::PrintToString(c.in);
    EXPECT_EQ(d.used, c.used) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(std::string(hand::ENCODING_UTF8_LOSSY).size(), 16u);
}

TEST(DecodeGb18030, StrictFormsAndWhatwgPoints) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {bytes({0x80}), "€"},  // a single byte in WHATWG, an error in glibc
      {bytes({0xA2, 0xE3}), "€"},
      {bytes({0xA1, 0xA1}), utf8(0x3000)},
      {bytes({0xA3, 0xA0}), utf8(0xE5E5)},
      {bytes({0xA8, 0xBC}), utf8(0x1E3F)},
      {bytes({0xA6, 0xD9}), utf8(0xE78D)},
      {bytes({0xFE, 0x51}), utf8(0xE816)},
      {bytes({0xFE, 0xA0}), utf8(0xE864)},
      {bytes({0x81, 0x30, 0x81, 0x30}), utf8(0x80)},
      {bytes({0x81, 0x35, 0xF4, 0x37}), utf8(0xE7C7)},  // pointer 7457
      {bytes({0x84, 0x31, 0x82, 0x36}), utf8(0xFE10)},  // an error in glibc
      {bytes({0x84, 0x31, 0xA4, 0x39}), utf8(0xFFFF)},  // pointer 39419
      {bytes({0x84, 0x31, 0xA5, 0x30}), std::nullopt},  // pointer 39420
      {bytes({0x8F, 0x39, 0xFE, 0x39}), std::nullopt},  // pointer 188999
      {bytes({0x90, 0x30, 0x81, 0x30}), utf8(0x10000)},  // pointer 189000
      {bytes({0xE3, 0x32, 0x9A, 0x35}), utf8(0x10FFFF)},  // pointer 1237575
      {bytes({0xE3, 0x32, 0x9A, 0x36}), std::nullopt},
      {bytes({0xFE, 0x39, 0xFE, 0x39}), std::nullopt},
      {bytes({0xFF}), std::nullopt},
      {bytes({0x81}), std::nullopt},
      {bytes({0x81, 0x30}), std::nullopt},
      {bytes({0x81, 0x30, 0x81}), std::nullopt},
      {bytes({0x81, 0x30, 0x7F, 0x30}), std::nullopt},
      {bytes({0x81, 0x30, 0x81, 0x41}), std::nullopt},
      {bytes({0x81, 0x3F}), std::nullopt},
      {bytes({0x81, 0x7F}), std::nullopt},
      {bytes({0x81, 0xFF}), std::nullopt},
      {bytes({0x81, 0x40}), utf8(0x4E02)},
      {bytes({0xFE, 0xFE}), utf8(0xE4C5)},
      {"a" + bytes({0xC4, 0xE3}) + "b", "a你b"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_gb18030(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(DecodeGb18030Prefix, CutsOnlyAnIncompleteLastCharacter) {
  struct Case {
    std::string in;
    std::optional<std::pair<std::string, std::size_t>> out;
  };
  const Case cases[] = {
      {"", std::pair<std::string, std::size_t>{"", 0}},
      {bytes({0xC4, 0xE3}), std::pair<std::string, std::size_t>{"你", 2}},
      {bytes({0xC4, 0xE3, 0xBA}), std::pair<std::string, std::size_t>{"你", 2}},
      {bytes({0xC4, 0xE3, 0x90, 0x30}), std::pair<std::string, std::size_t>{"你", 2}},
      {bytes({0xC4, 0xE3, 0x90, 0x30, 0x81}), std::pair<std::string, std::size_t>{"你", 2}},
      // The cut needs its pattern: a digit without a lead before it is no cut.
      {bytes({0x41, 0x30}), std::pair<std::string, std::size_t>{"A0", 2}},
      {bytes({0xC4, 0xE3, 0xFF}), std::nullopt},
      {bytes({0xC4, 0xE3, 0x30, 0x81}), std::pair<std::string, std::size_t>{"你0", 3}},
  };
  for (const auto& c : cases) {
    const auto got = decode_gb18030_prefix(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << testing::PrintToString(c.in);
    if (got) {
      EXPECT_EQ(got->text, c.out->first);
      EXPECT_EQ(got->used, c.out->second);
    }
  }
}

TEST(DecodeOutputTail, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {bytes({0x80, 0x80}) + "ab", "ab"},
      {"a" + bytes({0xE4, 0xB8}), "a"},
      {bytes({0xB8}), ""},
      {bytes({0xB8, 0xAD}) + "文" + bytes({0xE6, 0x96}), "文"},
      // GBK text cut in front: the skip makes the rest invalid, GB18030 reads all from offset 0.
      {bytes({0xBA, 0xC3, 0xC4, 0xE3}), "好你"},
      // Offset 0 fails, offset 1 reads.
      {bytes({0x81, 0x7F, 0x41, 0xFE, 0xFE}), "\x7F" "A" + utf8(0xE4C5)},
      // Four continuation bytes: three are skipped, the fourth spoils the rest; GB18030 from
      // offset 0 reads 80 as the euro sign.
      {bytes({0x80, 0x80, 0x80, 0x80}) + "A", "€€€€A"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0xFF}), FFFD + FFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_output_tail(c.in), c.out) << testing::PrintToString(c.in);
}

// glibc's GB18030 converter, one character at a time.
class Glibc {
 public:
  Glibc() : cd_(iconv_open("UTF-8", "GB18030")) {}
  ~Glibc() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  std::optional<std::string> decode(std::string in) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* ip = in.data();
    char* op = out;
    std::size_t il = in.size(), ol = sizeof out;
    if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0) return std::nullopt;
    return std::string(out, op);
  }

 private:
  iconv_t cd_;
};

TEST(DecodeGb18030, TwoByteTableAgreesWithGlibcApartFromWhatwgPrivateUse) {
  Glibc glibc;
  ASSERT_TRUE(glibc.ok());
  // Where WHATWG keeps the Private Use Area and glibc maps to real characters.
  const std::map<int, char32_t> whatwg = {
      {0xA6D9, 0xE78D}, {0xA6DA, 0xE78E}, {0xA6DB, 0xE78F}, {0xA6DC, 0xE790}, {0xA6DD, 0xE791},
      {0xA6DE, 0xE792}, {0xA6DF, 0xE793}, {0xA6EC, 0xE794}, {0xA6ED, 0xE795}, {0xA6F3, 0xE796},
      {0xFE51, 0xE816}, {0xFE52, 0xE817}, {0xFE53, 0xE818}, {0xFE59, 0xE81E}, {0xFE61, 0xE826},
      {0xFE66, 0xE82B}, {0xFE67, 0xE82C}, {0xFE6C, 0xE831}, {0xFE6D, 0xE832}, {0xFE76, 0xE83B},
      {0xFE7E, 0xE843}, {0xFE90, 0xE854}, {0xFE91, 0xE855}, {0xFEA0, 0xE864},
  };
  std::size_t differ = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const std::string in = bytes({lead, trail});
      const auto ours = decode_gb18030(in);
      ASSERT_TRUE(ours) << std::hex << lead << trail;
      const auto it = whatwg.find(lead << 8 | trail);
      if (it != whatwg.end()) {
        EXPECT_EQ(*ours, utf8(it->second)) << std::hex << lead << trail;
        differ += glibc.decode(in) != ours;
      } else {
        EXPECT_EQ(glibc.decode(in), ours) << std::hex << lead << trail;
      }
    }
  }
  EXPECT_EQ(differ, whatwg.size());
}

TEST(DecodeGb18030, FourByteRangesAgreeWithGlibcApartFromTheCodePointsMovedOutOfPrivateUse) {
  Glibc glibc;
  ASSERT_TRUE(glibc.ok());
  std::set<char32_t> differing;
  for (std::uint32_t pointer = 0; pointer <= 39419; ++pointer) {
    const std::string in = bytes({static_cast<int>(0x81 + pointer / 12600), static_cast<int>(0x30 + pointer / 1260 % 10),
                                  static_cast<int>(0x81 + pointer / 10 % 126), static_cast<int>(0x30 + pointer % 10)});
    const auto ours = decode_gb18030(in);
    ASSERT_TRUE(ours) << pointer;
    if (glibc.decode(in) != ours) {
      std::size_t pos = 0;
      differing.insert(hand::next_code_point(*ours, pos));
    }
  }
  // The vertical forms and the CJK radicals that glibc gives two-byte codes.
  std::set<char32_t> expected;
  for (char32_t cp = 0xFE10; cp <= 0xFE19; ++cp) expected.insert(cp);
  for (char32_t cp = 0x9FB4; cp <= 0x9FBB; ++cp) expected.insert(cp);
  EXPECT_EQ(differing, expected);
  // Above the BMP both agree everywhere they are defined.
  for (const std::string in : {bytes({0x90, 0x30, 0x81, 0x30}), bytes({0x95, 0x32, 0x82, 0x36}),
                               bytes({0xE3, 0x32, 0x9A, 0x35})}) {
    EXPECT_EQ(glibc.decode(in), decode_gb18030(in));
  }
}

}  // namespace
