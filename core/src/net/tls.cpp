#include "net/tls.h"

#include <arpa/inet.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace hand {

namespace {
std::mutex g_mu;
std::vector<std::string> g_extra_cas;
}  // namespace

void add_trusted_ca_pem(const std::string& pem) {
  std::lock_guard lock(g_mu);
  g_extra_cas.push_back(pem);
}

std::shared_ptr<boost::asio::ssl::context> client_tls_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  {
    std::lock_guard lock(g_mu);
    for (const auto& pem : g_extra_cas) {
      ctx->add_certificate_authority(boost::asio::buffer(pem), ec);
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

bool require_peer_name(SSL* ssl, const std::string& host, bool host_is_ip) {
  // Checked by the library itself at the end of the chain's verification, so a mismatch is
  // reported as one ("hostname mismatch", "IP address mismatch"). A wildcard stands only for a
  // whole left-most label ("*.example.test", never "f*.example.test"), as browsers match it.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (param == nullptr) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

bool is_loopback_host(const std::string& host_in) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace hand
