// The assistant's addresses from the server setting.
#include <gtest/gtest.h>

#include "page/assistant_address.h"

namespace hand {
namespace {

TEST(AssistantAddress, PathIsReplacedQueryKeptAndLinkGoesIntoTheFragment) {
  struct Case {
    std::string server;
    std::optional<std::string> link;
    std::string url;
    std::string origin;
  };
  const Case cases[] = {
      {"https://tembrel.example.com", std::nullopt, "https://tembrel.example.com/app", "https://tembrel.example.com"},
      {"https://Tembrel.Example.com/base/path/", std::nullopt, "https://tembrel.example.com/app", "https://tembrel.example.com"},
      {"http://127.0.0.1:8080/x?lang=zh#old", std::nullopt, "http://127.0.0.1:8080/app?lang=zh#old", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/x?lang=zh#old", "c:42", "http://127.0.0.1:8080/app?lang=zh#open=c:42", "http://127.0.0.1:8080"},
      {"https://h:443", "s:0123456789abcdef-0123456789ABCDEF-01", "https://h/app#open=s:0123456789abcdef-0123456789ABCDEF-01",
       "https://h"},
      {"https://h", "", "https://h/app", "https://h"},
      {"https://h", "c:", "https://h/app", "https://h"},            // invalid: no link
      {"https://h", "x:1#<script>", "https://h/app", "https://h"},  // invalid: no link
      {"https://h", "hand", "https://h/app#open=hand", "https://h"},
  };
  for (const Case& c : cases) {
    const auto r = assistant_address(c.server, c.link);
    ASSERT_TRUE(r.address) << c.server << " " << r.error;
    EXPECT_EQ(r.address->url, c.url) << c.server;
    EXPECT_EQ(r.address->origin, c.origin) << c.server;
  }
}

TEST(AssistantAddress, UnusableServerAddressIsReportedWithItsText) {
  for (const char* server : {"", "not a url", "tembrel.example.com", "https://", "mailto:a@b"}) {
    const auto r = assistant_address(server, "c:1");
    EXPECT_FALSE(r.address) << server;
    EXPECT_EQ(r.error, std::string("服务器地址不对:") + server);
  }
}

TEST(AssistantAddress, BrowserKeepsThePathAndDropsTrailingSlashes) {
  EXPECT_EQ(assistant_browser_address("https://h/base///"), "https://h/base/app");
  EXPECT_EQ(assistant_browser_address("https://h"), "https://h/app");
}

TEST(AssistantAddress, OriginsCompareWithDefaultPortsDropped) {
  EXPECT_EQ(address_origin("https://h:443/verify?x"), address_origin("https://H/"));
  EXPECT_NE(address_origin("https://h:8443/"), address_origin("https://h/"));
  EXPECT_NE(address_origin("http://h/"), address_origin("https://h/"));
  EXPECT_EQ(address_origin("::"), std::nullopt);
}

// Addresses in the form the web view hands them to the navigation and new-window handlers:
// WHATWG leaves `|`, `{`, `}`, `^` and a backtick unencoded in a query, most of them in a
// fragment too, and keeps spaces and "<" in a data: address.
TEST(AssistantAddress, AddressesAreReadAsTheWebViewHandsThemOver) {
  struct Case {
    const char* address;
    const char* scheme;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://h/search?q=a|b", "https", "https://h"},
      {"https://h/p?x={1}&y=^2&z=`3`", "https", "https://h"},
      {"https://h:8443/p#sec|{x}^", "https", "https://h:8443"},
      {"https://h/p#a#b", "https", "https://h"},
      {"https://h/a[1]/%7Bx%7D?100%", "https", "https://h"},
      {"http://127.0.0.1:9/app/x?q=\"a b\"", "http", "http://127.0.0.1:9"},
      {"HTTPS://H:443/", "https", "https://h"},
      {"ws://h:80/", "ws", "ws://h"},
      {"blob:https://h:8443/0f3c2b7e-uuid", "blob", "https://h:8443"},
      {"blob:null/0f3c2b7e-uuid", "blob", std::nullopt},
      {"data:text/html,<p>hi there</p>", "data", std::nullopt},
      {"data:text/html;base64,PHA+", "data", std::nullopt},
      {"about:blank", "about", std::nullopt},
      {"file:///etc/passwd", "file", std::nullopt},
      {"foo://h/p", "foo", std::nullopt},
      {"javascript:alert(1)", "javascript", std::nullopt},
      {"mailto:ann@example.com?subject=a b", "mailto", std::nullopt},
      {"no scheme", "", std::nullopt},
      {"/relative/path", "", std::nullopt},
      {"1http://h/", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_scheme(c.address), c.scheme) << c.address;
    EXPECT_EQ(address_origin(c.address), c.origin) << c.address;
  }
}

}  // namespace
}  // namespace hand
