/*
 * Makes a throwaway certificate authority and server certificates by running the openssl tool. The
 * authority is built when the shared instance is first asked for, and its key then signs each new
 * leaf. Leaves are cached under a lock by their list of names, with their files beside the
 * authority's in one temporary folder.
 */
#include "support/test_ca.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace tovrand::test {

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

void run(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  // Reading to the end before pclose keeps the child from blocking on a full pipe.
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error(fmt::format("command failed: {}\n{}", cmd, out));
}

std::mutex g_mu;

}  // namespace

const TestCa& TestCa::instance() {
  static TestCa ca;
  return ca;
}

TestCa::TestCa() {
  static TempDir dir;  // lives until exit, with every leaf made under it
  dir_ = dir.path();
  ca_cert_ = dir_ / "ca.pem";
  ca_key_ = dir_ / "ca.key";
  run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=Tovrand Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign -keyout {} -out {}",
      quote(ca_key_.string()), quote(ca_cert_.string())));
}

TestCertificate TestCa::leaf(const std::vector<std::string>& dns_names) const {
  std::lock_guard lk(g_mu);
  // The key is the list as given, so the same names in another order make another leaf.
  static std::map<std::vector<std::string>, TestCertificate> made;
  if (auto it = made.find(dns_names); it != made.end()) return it->second;
  fs::path base = dir_ / fmt::format("leaf{}", made.size());
  TestCertificate c{base.string() + ".pem", base.string() + ".key"};
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (auto& n : dns_names) san += ",DNS:" + n;
  // openssl x509 -req does not copy extensions from the request by default, so they are passed in
  // this file.
  fs::path ext = base.string() + ".ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + ext.string());
    std::fprintf(f,
                 "subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                 "extendedKeyUsage=serverAuth\n",
                 san.c_str());
    std::fclose(f);
  }
  fs::path csr = base.string() + ".csr";
  run(fmt::format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                  "-keyout {} -out {}",
                  quote(c.key.string()), quote(csr.string())));
  run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}",
                  quote(csr.string()), quote(ca_cert_.string()), quote(ca_key_.string()), quote(ext.string()),
                  quote(c.cert.string())));
  made.emplace(dns_names, c);
  return c;
}

}  // namespace tovrand::test
