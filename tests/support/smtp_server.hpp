#pragma once
// A real SMTP submission server on loopback for the sending tests: npm smtp-server run by
// node (tests/support/smtp/server.js). STARTTLS with the loopback certificate, AUTH only
// after TLS, one user. Everything it saw is recorded: login attempts (method, TLS) and
// delivered messages (envelope and the exact DATA bytes).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovrand::test {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";
  bool starttls = true;
  std::vector<std::string> methods = {"PLAIN", "LOGIN"};
  bool stall = false;  // never answer MAIL FROM
  std::string user = "me@example.com";
  std::string password = "pass";
};

struct SmtpAuth {
  std::string method;
  bool tls = false;
  std::string user;
};

struct SmtpMessage {
  bool tls = false;
  std::string user;
  std::string from;
  std::vector<std::string> to;
  std::string data;  // the DATA bytes as received (dot-unstuffed, without the final dot line)
};

class SmtpServer {
 public:
  // `source_dir`: the repository root (where tests/support/smtp lives).
  SmtpServer(const std::filesystem::path& source_dir, SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  std::filesystem::path ca_file() const { return tmp_.path() / "cert.pem"; }
  // Points smtp_host, smtp_port and the extra CA of the settings here.
  void use_in_settings() const;

  std::vector<SmtpAuth> auths() const;
  std::vector<SmtpMessage> messages() const;

 private:
  TempDir tmp_;
  SmtpServerOptions options_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
};

// Base64 text as the server and the message carry it (wrapped in lines), decoded strictly;
// "" when it does not decode.
std::string decode_base64_text(std::string_view text);

}  // namespace tovrand::test
