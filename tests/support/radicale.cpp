/*
 * Runs a Radicale server as a child process and fills it over HTTPS. The constructor writes the
 * user file and the configuration, forks, and returns only once the port accepts a connection, so
 * a constructed object can take requests at once. Books and cards both go through one send method,
 * which logs in as the single user and turns a transport error or an unsuccessful status into an
 * exception. The destructor kills the child and reaps it.
 */
#include "support/radicale.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/dovecot.hpp"
#include "support/test_ca.hpp"
#include "util/http.hpp"

namespace tovrand::test {

namespace {

// A probe that connects and hangs up at once; a failure of either call just means "not yet" to the
// start-up loop.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Radicale::Radicale(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
  auto leaf = TestCa::instance().leaf({"*.carddav.test"});
  port_ = free_loopback_port();
  // The unnamed stream closes at the end of the statement, so the file is complete before the
  // child can read it. The same holds for the configuration below.
  std::ofstream(dir_ / "users") << user_ << ":" << password_ << "\n";
  const auto d = dir_.path().string();
  std::ofstream(dir_ / "config") << fmt::format(R"([server]
hosts = 127.0.0.1:{port}
ssl = True
certificate = {cert}
key = {key}
[auth]
type = htpasswd
htpasswd_filename = {d}/users
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = {d}/collections
[web]
type = none
[logging]
level = warning
)",
                                                 fmt::arg("port", port_), fmt::arg("cert", leaf.cert.string()),
                                                 fmt::arg("key", leaf.key.string()), fmt::arg("d", d));
  // Both strings are built before the fork, so the child only has to use their pointers.
  const std::string config = (dir_ / "config").string(), log = (dir_ / "radicale.log").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("radicale: fork failed");
  if (pid_ == 0) {
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execlp("radicale", "radicale", "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up to 1000 probes with 10 ms between them, so about ten seconds. The WNOHANG check makes a
  // child that has already ended, for instance with 127 because radicale is not installed, fail at
  // once instead of using up the tries.
  for (int i = 0; i < 1000; ++i) {
    if (port_accepts(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("radicale exited at start; see " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("radicale did not start listening");
}

Radicale::~Radicale() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Radicale::connect_to(const std::string& host) const { return fmt::format("{}:443:127.0.0.1:{}", host, port_); }

void Radicale::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type) const {
  // Straight to the loopback address, which the certificate also names; the test CA must
  // be the `extraCaFile` setting by now.
  HttpRequest req;
  req.method = method;
  req.url = fmt::format("https://127.0.0.1:{}{}", port_, path);
  std::string cred = user_ + ":" + password_;
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < cred.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit indexes. Bytes past the end
    // count as zero and their characters become "=": "a:b" is 0x613A62 and gives "YTpi", while
    // "a:" is 0x613A00 and gives "YTo=".
    unsigned v = (unsigned char)cred[i] << 16 | (i + 1 < cred.size() ? (unsigned char)cred[i + 1] << 8 : 0) |
                 (i + 2 < cred.size() ? (unsigned char)cred[i + 2] : 0);
    b64 += k[v >> 18];
    b64 += k[(v >> 12) & 63];
    b64 += i + 1 < cred.size() ? k[(v >> 6) & 63] : '=';
    b64 += i + 2 < cred.size() ? k[v & 63] : '=';
  }
  req.headers = {{"Authorization", "Basic " + b64}, {"Content-Type", content_type}};
  req.body = body;
  HttpClient client;
  auto r = client.send(req);
  if (!r) throw std::runtime_error(fmt::format("radicale {} {}: {}", method, path, r.error()));
  if (!r->ok()) throw std::runtime_error(fmt::format("radicale {} {}: {} {}", method, path, r->status, r->body));
}

void Radicale::make_book(const std::string& name) const {
  // The path has to begin with the user's own name, because the owner_only rights in the
  // configuration let a user write only there.
  send("MKCOL", fmt::format("/{}/{}/", user_, name),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<D:mkcol xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:set><D:prop><D:resourcetype>"
       "<D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>",
       "application/xml; charset=utf-8");
}

void Radicale::put_card(const std::string& book, const std::string& uid, const std::string& vcard) const {
  send("PUT", fmt::format("/{}/{}/{}.vcf", user_, book, uid), vcard, "text/vcard; charset=utf-8");
}

}  // namespace tovrand::test
