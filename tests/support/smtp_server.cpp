/*
 * Runs an SMTP server script under node and reads back what it recorded. The constructor writes a
 * certificate and a JSON configuration into a temporary folder, spawns node with pipes on its
 * standard input and output, and waits for a "READY <port>" line. The log queries read smtp.jsonl
 * from its start on each call and pick records by their "kind". Code that takes its server from
 * the settings reaches this one only after use_in_settings.
 */
#include "support/smtp_server.hpp"

#include "util/base64.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "config/settings.hpp"
#include "support/dovecot.hpp"
#include "util/json.hpp"

extern char** environ;

namespace tovrand::test {

namespace fs = std::filesystem;

namespace {


// Expects one JSON value per line. A log that does not exist yet gives an empty list, so a test
// may ask before anything was recorded.
std::vector<Json> read_log(const fs::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

}  // namespace

SmtpServer::SmtpServer(const fs::path& source_dir, SmtpServerOptions options) : options_(std::move(options)) {
  write_loopback_certificate(tmp_.path());
  Json cfg = Json::object();
  cfg["host"] = options_.host;
  cfg["cert"] = (tmp_.path() / "cert.pem").string();
  cfg["key"] = (tmp_.path() / "key.pem").string();
  cfg["log"] = (tmp_.path() / "smtp.jsonl").string();
  cfg["user"] = options_.user;
  cfg["password"] = options_.password;
  cfg["starttls"] = options_.starttls;
  cfg["methods"] = options_.methods;
  cfg["stall"] = options_.stall;
  const fs::path cfg_path = tmp_.path() / "smtp.json";
  std::ofstream(cfg_path) << cfg.dump();

  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (source_dir / "tests/support/smtp/server.js").string();
  const std::string cfg_s = cfg_path.string();
  std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(cfg_s.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child must drop the parent's ends: if it kept in[1], its own standard input would never
  // reach end of file.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start node for the SMTP server");
  // Held open for the object's lifetime. Close-on-exec keeps programs started later from
  // inheriting it, which would hold back the end of file that closing it gives the server.
  stdin_fd_ = in[1];
  ::fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
  // The parent's copy of the write end is closed by now, so if node dies the loop ends with
  // whatever was read, and the check below throws with that text.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.starts_with("READY ")) throw std::runtime_error("SMTP server did not start: " + line);
  // Skips the six characters of "READY ": "READY 40125" gives port 40125.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
}

SmtpServer::~SmtpServer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void SmtpServer::use_in_settings() const {
  // Changes a copy and sets it back whole, so the other settings keep their values. The server's
  // own certificate doubles as the extra CA file.
  Settings s = settings();
  s.smtp_host = options_.host;
  s.smtp_port = port_;
  s.extra_ca_file = ca_file().string();
  set_settings(std::move(s));
}

std::vector<SmtpAuth> SmtpServer::auths() const {
  std::vector<SmtpAuth> out;
  for (auto& j : read_log(tmp_.path() / "smtp.jsonl"))
    if (j["kind"] == "auth") out.push_back({j["method"], j["tls"], j["user"]});
  return out;
}

std::vector<SmtpMessage> SmtpServer::messages() const {
  std::vector<SmtpMessage> out;
  for (auto& j : read_log(tmp_.path() / "smtp.jsonl"))
    if (j["kind"] == "message")
      out.push_back({j["tls"], j.value("user", ""), j.value("from", ""), j["to"].get<std::vector<std::string>>(),
                     decode_base64_text(j["data"].get<std::string>())});
  return out;
}

// Line wrapping is removed before decoding: "aGVs\r\nbG8=" becomes "aGVsbG8=" and gives "hello".
// An empty result can therefore mean empty input as well as bad input.
std::string decode_base64_text(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') compact += c;
  return base64::decode(compact, base64::Alphabet::Standard, base64::Padding::Required).value_or("");
}

}  // namespace tovrand::test
