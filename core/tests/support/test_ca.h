#pragma once
// A certificate authority made at test time, for servers that tests run over TLS. The agent
// trusts it through add_trusted_ca_pem; certificate checks stay on.
#include <string>
#include <vector>

namespace hand::test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A new CA with its own key.
  TestCa();
  const std::string& cert_pem() const { return ca_.cert_pem; }

  // A server certificate signed by this CA, valid for the given DNS names and IP addresses.
  TestCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;
  // One that names its host only as the subject's common name, with no subjectAltName: what
  // old tools make, and what name checks no longer accept.
  TestCertificate issue_named_in_cn_only(const std::string& common_name) const;

 private:
  TestCertificate sign(const std::string& common_name, const std::string& alt_names) const;
  TestCertificate ca_;
};

// The process's test CA, added to the agent's trusted CAs on first use.
const TestCa& trusted_test_ca();

}  // namespace hand::test
