#pragma once
// A certificate authority made at test time with the openssl tool, once per process, and
// the leaf certificates it signs for loopback servers. The client trusts it through the
// setting `extraCaFile` (never a switch that skips verification).
#include <filesystem>
#include <string>
#include <vector>

namespace tovrand::test {

struct TestCertificate {
  std::filesystem::path cert;  // PEM, the leaf only
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCa {
 public:
  // The process's CA, generated on first use in a folder removed at exit.
  static const TestCa& instance();
  // The CA certificate (PEM): the file for `extraCaFile`.
  const std::filesystem::path& ca_file() const { return ca_cert_; }
  // A server certificate for localhost, 127.0.0.1 and the given DNS names (wildcards such
  // as "*.carddav.test" allowed), signed by this CA; made once per set of names.
  TestCertificate leaf(const std::vector<std::string>& dns_names = {}) const;

 private:
  TestCa();
  std::filesystem::path dir_;
  std::filesystem::path ca_cert_, ca_key_;
};

}  // namespace tovrand::test
