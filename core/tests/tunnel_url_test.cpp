// The tunnel address made from the server setting.
#include "tunnel/tunnel_url.h"

#include <gtest/gtest.h>

namespace hand {
namespace {

struct UrlCase {
  const char* name;
  const char* server;
  const char* url;    // expected address, or "" when refused
  const char* error;  // expected error when refused
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class TunnelUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(TunnelUrlTest, BuildsTheAddressOrRefusesWithItsReason) {
  const UrlCase& c = GetParam();
  const TunnelUrl got = build_tunnel_url(c.server);
  EXPECT_EQ(got.url, c.url) << c.server;
  EXPECT_EQ(got.error, c.error) << c.server;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelUrlTest,
    testing::Values(
        UrlCase{"https_path_and_slashes", "https://example.com/some/path///", "wss://example.com/api/hand/tunnel", ""},
        UrlCase{"https_bare", "https://example.com", "wss://example.com/api/hand/tunnel", ""},
        UrlCase{"https_default_port", "https://example.com:443/x", "wss://example.com/api/hand/tunnel", ""},
        UrlCase{"https_other_port", "https://example.com:8443", "wss://example.com:8443/api/hand/tunnel", ""},
        UrlCase{"https_port_80", "https://example.com:80", "wss://example.com:80/api/hand/tunnel", ""},
        UrlCase{"https_query_fragment", "https://example.com/p?x=1#frag", "wss://example.com/api/hand/tunnel?x=1#frag", ""},
        UrlCase{"scheme_upper_case", "HTTPS://example.com", "wss://example.com/api/hand/tunnel", ""},
        UrlCase{"http_loopback_port", "http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/hand/tunnel", ""},
        UrlCase{"http_localhost_default_port", "http://localhost:80", "ws://localhost/api/hand/tunnel", ""},
        UrlCase{"http_ipv6_loopback", "http://[::1]:9000", "ws://[::1]:9000/api/hand/tunnel", ""},
        // Unencrypted only to this computer: the token travels in the first message.
        UrlCase{"http_remote_host", "http://example.com", "", "服务器地址不对:http"},
        UrlCase{"http_private_address", "http://10.0.0.5:8080", "", "服务器地址不对:http"},
        UrlCase{"wss_scheme", "wss://example.com", "", "服务器地址不对:wss"},
        UrlCase{"ws_scheme", "ws://127.0.0.1:9000", "", "服务器地址不对:ws"},
        UrlCase{"ftp_scheme", "ftp://example.com", "", "服务器地址不对:ftp"},
        UrlCase{"no_scheme", "example.com", "", "relative URL without a base"},
        UrlCase{"empty", "", "", "relative URL without a base"},
        UrlCase{"empty_host", "https://", "", "empty host"},
        UrlCase{"port_too_large", "https://example.com:99999", "", "invalid port number"},
        UrlCase{"port_not_a_number", "https://example.com:abc", "", "invalid port number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hand
