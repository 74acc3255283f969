#pragma once
// The TLS client context shared by the tunnel and the login: the system's root certificates,
// peer verification always on. The host name is checked by each connection.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace hand {

// A client context that verifies the chain against the system roots (and any CA added below).
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// Trusts one more CA certificate (PEM) in every context made afterwards. For tests, whose
// server certificate is signed by a CA made at test time; verification is never turned off.
void add_trusted_ca_pem(const std::string& pem);

// Makes the handshake of `ssl` fail unless the peer's certificate is for `host` (an address
// when `host_is_ip`), as a wrong chain fails it. Names are matched in the subjectAltName only,
// never in the subject's common name, and a wildcard only as a whole left-most label. False
// when the check cannot be set up.
bool require_peer_name(ssl_st* ssl, const std::string& host, bool host_is_ip);

// True for a loopback host: "localhost", 127.0.0.0/8 or ::1 (with or without brackets).
bool is_loopback_host(const std::string& host);

}  // namespace hand
