#pragma once
// A real Radicale CardDAV server on loopback for tests: TLS with a certificate for
// "*.carddav.test" from the test CA, one htpasswd user with a plain password, and storage
// in its own temporary folder. Books are made by MKCOL and cards put by PUT.
#include <cstdint>
#include <string>

#include "support/temp_dir.hpp"

namespace tovrand::test {

class Radicale {
 public:
  Radicale(std::string user, std::string password);
  ~Radicale();
  Radicale(const Radicale&) = delete;

  std::uint16_t port() const { return port_; }
  // The connect-to entry that sends "host:443" here (the certificate names *.carddav.test).
  std::string connect_to(const std::string& host) const;
  // Creates the address book /{user}/{name}/ (an extended MKCOL); throws on failure.
  void make_book(const std::string& name) const;
  // Stores one card under /{user}/{book}/{uid}.vcf; throws on failure.
  void put_card(const std::string& book, const std::string& uid, const std::string& vcard) const;

 private:
  void send(const std::string& method, const std::string& path, const std::string& body,
            const std::string& content_type) const;
  TempDir dir_;
  std::string user_, password_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

}  // namespace tovrand::test
