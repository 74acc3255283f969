#pragma once
// The TLS client context shared by the tunnel and the login: the system's root certificates,
// peer verification always on. The host name is checked by each connection.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace hand {

// A client context that verifies the chain against the system roots (and any CA added below).
std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// Trusts one more CA certificate (PEM) in every context made afterwards. For tests, whose
// server certificate is signed by a CA made at test time; verification is never turned off.
void add_trusted_ca_pem(const std::string& pem);

// True for a loopback host: "localhost", 127.0.0.0/8 or ::1 (with or without brackets).
bool is_loopback_host(const std::string& host);

}  // namespace hand
