// Which assistant links a server notification may carry.
#include <gtest/gtest.h>

#include <string>

#include "tunnel/link_route.h"

namespace {

TEST(LinkRoute, AcceptsExactlyTheKnownRoutes) {
  const std::string uuid = "0123abcd-EF45-6789-abcd-ef0123456789";
  ASSERT_EQ(uuid.size(), 36u);
  struct Case {
    std::string link;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {":", true},
      {"::", false},
      {":x", false},
      {"hand", true},
      {"hand:", true},
      {"friends", true},
      {"friends:", true},
      {"balance", true},
      {"balance:", true},
      {"hand:x", false},
      {"balance::", false},
      {"Hand", false},
      {"FRIENDS", false},
      {"c:1", true},
      {"c:12345", true},
      {"c:" + std::string(15, '9'), true},
      {"c:" + std::string(16, '9'), false},
      {"c:", false},
      {"c", false},
      {"c:12a", false},
      {"c:-1", false},
      {"c:1:2", false},
      {"C:1", false},
      {"c:\xd9\xa1", false},  // an Arabic-Indic digit is not an ASCII digit
      {"s:" + uuid, true},
      {"s:" + std::string(36, '-'), true},
      {"s:" + std::string(36, 'F'), true},
      {"s:" + std::string(35, 'a'), false},
      {"s:" + std::string(37, 'a'), false},
      {"s:" + std::string(35, 'a') + "g", false},
      {"s:" + std::string(35, 'a') + ":", false},
      {"s", false},
      {"https:x", false},
      {"https://example.com", false},
      {"x", false},
      {std::string("c:1\0", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hand::is_valid_link_route(c.link), c.valid) << '"' << c.link << '"';
  }
}

}  // namespace
