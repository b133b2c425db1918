/*
 * Builds a Dovecot installation in a temporary folder, runs it as a daemon and lets tests put mail
 * in, read it back and watch its processes. The constructor prepares folders, certificate and
 * password file, picks the port, writes the configuration and then starts the server; the
 * configuration holds the port, so that order matters. Mailbox queries go through doveadm with the
 * same configuration, while bulk delivery writes Maildir files directly. Questions about processes
 * are answered from /proc, starting at the pid in run/master.pid. Stopping keeps folder and port,
 * so a later start finds the same mail.
 */
#include "support/dovecot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "config/settings.hpp"

namespace tovrand::test {

namespace fs = std::filesystem;

namespace {

// Single quotes turn off every expansion in the shell, but a quote cannot be escaped inside them.
// Each one is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Runs a shell command; returns its standard output, throws when it exits non-zero.
std::string run(const std::string& cmd, const std::string& input = {}) {
  std::string full = cmd;
  fs::path in_file;
  // The input goes through a temporary file because popen in read mode gives a pipe for output
  // only.
  if (!input.empty()) {
    char tmpl[] = "/tmp/tovrand-dovecot-in-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::size_t off = 0;
    while (off < input.size()) {
      auto w = ::write(fd, input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    in_file = tmpl;
    full += " < " + shell_quote(in_file.string());
  }
  // Standard error joins the same pipe, so the exception below can show why a command failed. What
  // a successful command prints there is part of the result too.
  FILE* p = popen((full + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The pipe is read to its end first, since a command blocked on a full pipe would not exit. The
  // value is a wait status: exit code 1 shows up as 256.
  int rc = pclose(p);
  // Removed before the status check, so a failing command leaves no temporary file behind.
  if (!in_file.empty()) fs::remove(in_file);
  if (rc != 0) throw std::runtime_error(fmt::format("command failed ({}): {}\n{}", rc, cmd, out));
  return out;
}

// Alive and not a zombie (an orphaned daemon may never be reaped here).
bool process_running(int pid) {
  // master_pid() gives 0 when there is no pid file, which counts as not running.
  if (pid <= 0) return false;
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view st(buf, n);
  // The process name stands in parentheses and may itself hold spaces or a ')', so fields are
  // found from the last one. In "42 (a) b) S 1" the state S is two characters after it.
  auto close = st.rfind(')');
  return close != std::string_view::npos && close + 2 < st.size() && st[close + 2] != 'Z';
}

// The state letter of /proc/<pid>/stat ('T' stopped, 'Z' zombie); 0 when there is none.
char process_state(int pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view st(buf, n);
  auto close = st.rfind(')');
  return close != std::string_view::npos && close + 2 < st.size() ? st[close + 2] : 0;
}

// Gives -1 when the process is gone or its line cannot be parsed. Processes vanish between listing
// /proc and reading them, and -1 matches no real pid in the callers' comparisons.
int parent_pid(int pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (!f) return -1;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string_view st(buf, n);
  auto close = st.rfind(')');
  if (close == std::string_view::npos) return -1;
  int state_ppid = -1;
  char state = 0;
  // sscanf needs a terminated string: the buffer starts zeroed and the read leaves its last byte
  // alone.
  if (std::sscanf(buf + close + 1, " %c %d", &state, &state_ppid) != 2) return -1;
  return state_ppid;
}

// A bare TCP connect, closed without a TLS handshake: it tells that something listens on the port,
// not that it is this server.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The key is written without a passphrase (-nodes), so the server can load it unattended. Blocks
// until openssl is done and throws when it fails.
void write_loopback_certificate(const fs::path& dir) {
  run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1 -keyout {} -out {}",
      shell_quote((dir / "key.pem").string()), shell_quote((dir / "cert.pem").string())));
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 asks the kernel for a free port, and getsockname tells which one it gave. Nothing
  // reserves it after the close, so the caller should bind it soon.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The pieces are joined at compile time, so each but the last must end in a space or two
// capabilities would run together.
std::string capability_without_idle_move_uidplus() {
  return "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS "
         "THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE LIST-EXTENDED "
         "I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY "
         "SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE";
}

// Unlike the list above, this one names IDLE and UIDPLUS; of the three extensions left out there,
// just MOVE is missing here.
std::string icloud_capability() {
  return "XAPPLEPUSHSERVICE IMAP4 IMAP4rev1 ACL RIGHTS=tekx CONDSTORE ENABLE QRESYNC QUOTA NAMESPACE UIDPLUS "
         "CHILDREN BINARY UNSELECT SORT CATENATE URLAUTH LANGUAGE ESEARCH ESORT THREAD=ORDEREDSUBJECT "
         "THREAD=REFERENCES CONTEXT=SEARCH CONTEXT=SORT WITHIN SASL-IR SEARCHRES METADATA ID XMSEARCH X-SUN-SORT "
         "ANNOTATE-EXPERIMENT-1 X-UNAUTHENTICATE X-SUN-IMAP XUM1 MULTISEARCH IDLE LIST-STATUS";
}

// Fields not set here keep their defaults, so record_wire is off unless the caller turns it on
// afterwards.
DovecotOptions DovecotOptions::icloud() {
  DovecotOptions o;
  o.capability = icloud_capability();
  o.special_use = false;
  o.plain_mailboxes = {"Archive", "Deleted Messages", "Junk", "Sent Messages", "Drafts"};
  return o;
}

Dovecot::Dovecot(DovecotOptions options) {
  dir_ = tmp_.path();
  // Mail processes run as nobody (Dovecot refuses uid 0), so they must reach the home.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "state");
  // The folder names must equal the user names in the password file, as the configuration sets
  // each home to home/%u.
  fs::create_directories(dir_ / "home" / "test");
  fs::create_directories(dir_ / "home" / "odd");
  fs::create_directories(dir_ / "home" / "me@example.com");
  write_loopback_certificate(dir_);
  {
    // Passwd-file lines: name, password with its scheme, then empty fields. Uid, gid and home come
    // from the static userdb in the configuration.
    std::FILE* f = std::fopen((dir_ / "users").c_str(), "w");
    std::fputs("test:{PLAIN}pass::::::\n", f);
    // A second user whose password needs escaping inside an IMAP quoted string.
    std::fputs("odd:{PLAIN}pa\"ss\\word::::::\n", f);
    std::fputs("me@example.com:{PLAIN}pass::::::\n", f);
    std::fclose(f);
  }
  // Dovecot's rawlog writes nothing unless this folder exists. It is made before the chown below
  // so that the mail user owns it.
  if (options.record_wire) fs::create_directories(dir_ / "home" / "test" / "dovecot.rawlog");
  // 65534 is the uid and gid the userdb names. Giving files to another user takes root rights, so
  // the tests need them.
  run(fmt::format("chown -R 65534:65534 {}", shell_quote((dir_ / "home").string())));
  port_ = free_loopback_port();
  write_config(options);
  start();
}

Dovecot::~Dovecot() {
  try {
    // An exception leaving a destructor would end the program. Members are destroyed after this
    // body, so the server is stopped before tmp_ goes.
    stop();
  } catch (...) {
  }
}

// Each option becomes a fragment of text, empty when it is off, placed into one template. In the
// template doubled braces are literal and single ones name an argument; the rawlog fragment goes
// in as an argument, so its own braces stay single.
void Dovecot::write_config(const DovecotOptions& options) const {
  std::string mailboxes;
  if (options.special_use) {
    for (auto [name, use] : {std::pair{"Sent", "\\Sent"}, std::pair{"Drafts", "\\Drafts"},
                             std::pair{"Trash", "\\Trash"}, std::pair{"Junk", "\\Junk"},
                             std::pair{"Archive", "\\Archive"}}) {
      mailboxes += fmt::format("  mailbox {} {{\n    special_use = {}\n    auto = subscribe\n  }}\n", name, use);
    }
  }
  // The names are quoted because they may hold spaces, such as "Deleted Messages".
  for (const auto& name : options.plain_mailboxes)
    mailboxes += fmt::format("  mailbox \"{}\" {{\n    auto = subscribe\n  }}\n", name);
  // Dovecot's rawlog, run after each login, writes the session's traffic to the user's
  // dovecot.rawlog folder.
  std::string rawlog = options.record_wire ? R"(service imap {
  executable = imap postlogin
}
service postlogin {
  executable = script-login -d rawlog
  unix_listener postlogin {
  }
}
)"
                                           : "";
  // Carries its own newline: in the template it stands directly before passdb, and the two would
  // otherwise share a line. The setting changes what the server advertises, not which commands it
  // carries out.
  std::string capability = options.capability ? "imap_capability = " + *options.capability + "\n" : "";
  auto d = dir_.string();
  std::string conf = fmt::format(R"(protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
ssl = required
ssl_cert = <{d}/cert.pem
ssl_key = <{d}/key.pem
auth_mechanisms = plain login
auth_failure_delay = 0
mail_max_userip_connections = 200
# Process titles name each session's command in progress ("[test 127.0.0.1 IDLE]"), so a
# test can tell when the server is in a client's IDLE.
verbose_proctitle = yes
{capability}passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={d}/home/%u
}}
mail_location = maildir:~/Maildir
namespace inbox {{
  inbox = yes
  separator = /
{mailboxes}}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
{rawlog})",
                                 fmt::arg("d", d), fmt::arg("capability", capability), fmt::arg("rawlog", rawlog),
                                 fmt::arg("mailboxes", mailboxes), fmt::arg("port", port_));
  std::FILE* f = std::fopen(config().c_str(), "w");
  if (!f) throw std::runtime_error("cannot write dovecot.conf");
  std::fwrite(conf.data(), 1, conf.size(), f);
  std::fclose(f);
}

// Polls for about 5 seconds (500 times 10 ms), then throws. The pid file alone may come before the
// listener, and an open port alone could belong to another process.
void Dovecot::wait_ready() const {
  for (int i = 0; i < 500; ++i) {
    if (process_running(master_pid()) && port_accepts(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("dovecot did not start listening");
}

// Does nothing when already running. Port and configuration are the ones the constructor made, so
// a restart keeps the options.
void Dovecot::start() {
  if (running_) return;
  // The daemon keeps its standard streams: send them to a file, never to a pipe we wait on.
  auto cmd = fmt::format("dovecot -c {} >{} 2>&1 </dev/null", shell_quote(config().string()),
                         shell_quote((dir_ / "start.log").string()));
  // The command returns once the daemon has gone to the background. Success here does not yet mean
  // that it listens, hence the wait at the end.
  if (std::system(cmd.c_str()) != 0) {
    std::string log;
    if (std::FILE* f = std::fopen((dir_ / "start.log").c_str(), "r")) {
      char buf[2048];
      log.assign(buf, std::fread(buf, 1, sizeof buf, f));
      std::fclose(f);
    }
    throw std::runtime_error("dovecot failed to start: " + log);
  }
  // Set before the wait: when a restart times out there, stop() still has a server to kill.
  running_ = true;
  wait_ready();
}

void Dovecot::stop() {
  if (!running_) return;
  // Cleared first, so a second stop() or the destructor does nothing even when a step below
  // throws.
  running_ = false;
  // A graceful stop takes Dovecot seconds; the tests want a crash-like stop anyway:
  // kill the master and every process under it at once.
  // The master is frozen first: a process it forked after the list below was read (a login
  // process for a client that connects meanwhile) would outlive it and keep the listening
  // sockets, and the next start would find the server "already running".
  std::vector<int> pids;
  if (int master = master_pid(); master > 0) {
    pids.push_back(master);
    ::kill(master, SIGSTOP);
    // SIGSTOP is not instant. This waits up to about a second for state 'T' and gives up early
    // when the master is gone.
    for (int i = 0; i < 1000 && process_state(master) != 'T' && process_running(master); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The list grows while it is walked, which takes the tree level by level: the master, its
  // children, then theirs. An index is needed because push_back may move the elements and break
  // iterators.
  for (std::size_t i = 0; i < pids.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      // Folders named in digits alone are processes; std::stoi would throw on names such as
      // "self".
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (parent_pid(pid) == pids[i]) pids.push_back(pid);
    }
  }
  // SIGKILL also ends a process that is stopped, so the frozen master needs no SIGCONT.
  for (int pid : pids) ::kill(pid, SIGKILL);
  // Waits up to about 5 seconds for the processes to end and the port to close, since the next
  // start() binds the same port.
  for (int i = 0; i < 1000; ++i) {
    bool any = false;
    for (int pid : pids) any = any || process_running(pid);
    if (!any && !port_accepts(port_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A killed master does not remove its pid file, and master_pid() would go on reporting the dead
  // process.
  fs::remove(dir_ / "run" / "master.pid");
}

// Gives 0 when the file is missing or holds no number; callers take that as no server.
int Dovecot::master_pid() const {
  std::FILE* f = std::fopen((dir_ / "run" / "master.pid").c_str(), "r");
  int pid = 0;
  if (f) {
    if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
    std::fclose(f);
  }
  return pid;
}

void Dovecot::use_in_settings() const {
  // Works on a copy of the current settings, so fields not named here keep their values.
  Settings s = settings();
  s.imap_host = "127.0.0.1";
  s.imap_port = port_;
  s.extra_ca_file = ca_file().string();
  set_settings(std::move(s));
}

// The arguments reach the shell as they are, so that one string can hold several; callers quote
// values of their own with shell_quote.
std::string Dovecot::doveadm(const std::string& args) const {
  return run(fmt::format("doveadm -c {} {}", shell_quote(config().string()), args));
}

// The message travels on standard input through run()'s temporary file, so its content needs no
// quoting.
void Dovecot::save(const std::string& message, const std::string& mailbox) const {
  run(fmt::format("doveadm -c {} save -u test -m {}", shell_quote(config().string()), shell_quote(mailbox)), message);
}

void Dovecot::create_mailbox(const std::string& name) const {
  doveadm(fmt::format("mailbox create -u test {}", shell_quote(name)));
}

void Dovecot::deliver(const std::vector<std::string>& messages, const std::string& mailbox,
                      std::int64_t internal_date, bool seen, const std::string& user) const {
  fs::path md = dir_ / "home" / user / "Maildir";
  // Maildir keeps INBOX at its root and other mailboxes in folders with a leading dot: "Archive"
  // is Maildir/.Archive.
  if (mailbox != "INBOX") md /= "." + mailbox;
  fs::create_directories(md / "new");
  fs::create_directories(md / "cur");
  fs::create_directories(md / "tmp");
  // Shared by every Dovecot object in the process, so file names differ even within one second;
  // the pid in the name separates test processes.
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  for (const auto& m : messages) {
    std::string base = fmt::format("{}.M{}P{}Q{}.tovrand-test", stamp, counter++, ::getpid(), messages.size());
    // Files in new/ are unseen. One in cur/ carries its flags after ":2,", and S means seen.
    fs::path file = seen ? md / "cur" / (base + ":2,S") : md / "new" / base;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + file.string());
    std::fwrite(m.data(), 1, m.size(), f);
    // Closed before utime, since flushing buffered data later would set the modification time to
    // now again.
    std::fclose(f);
    // With 0 the file keeps the time of writing, so its INTERNALDATE is the moment of delivery.
    if (internal_date > 0) {
      // Dovecot reads a Maildir message's INTERNALDATE from its modification time.
      utimbuf times{static_cast<time_t>(internal_date), static_cast<time_t>(internal_date)};
      ::utime(file.c_str(), &times);
    }
  }
  // The files were created by the test's own user, and the mail processes run as 65534 must be
  // able to rename them when flags change.
  run(fmt::format("chown -R 65534:65534 {}", shell_quote((dir_ / "home" / user).string())));
}

// The query is not quoted, so it can hold several search terms. Output such as "uid=17" gives 17,
// and words without that prefix are passed over.
std::vector<std::uint32_t> Dovecot::uids(const std::string& mailbox, const std::string& query) const {
  auto out = doveadm(fmt::format("-f flow fetch -u test uid mailbox {} {}", shell_quote(mailbox), query));
  std::vector<std::uint32_t> r;
  std::istringstream in(out);
  std::string tok;
  while (in >> tok) {
    if (tok.rfind("uid=", 0) == 0) r.push_back(static_cast<std::uint32_t>(std::stoul(tok.substr(4))));
  }
  return r;
}

std::vector<std::string> Dovecot::message_ids(const std::string& mailbox) const {
  auto out = doveadm(fmt::format("-f flow fetch -u test hdr.message-id mailbox {} all", shell_quote(mailbox)));
  std::vector<std::string> r;
  std::istringstream in(out);
  std::string line;
  // Read by line and not by word, since a header value may hold spaces. The 15 below is the length
  // of "hdr.message-id=".
  while (std::getline(in, line)) {
    auto p = line.find("hdr.message-id=");
    if (p != std::string::npos) r.push_back(line.substr(p + 15));
  }
  return r;
}

// Takes the text from after "flags=" (6 characters) to the end of the line. The result is empty
// when the message has no flags and also when the output holds no such field.
std::string Dovecot::flags(const std::string& mailbox, std::uint32_t uid) const {
  auto out = doveadm(fmt::format("-f flow fetch -u test flags mailbox {} uid {}", shell_quote(mailbox), uid));
  auto p = out.find("flags=");
  if (p == std::string::npos) return {};
  auto e = out.find('\n', p);
  return out.substr(p + 6, e == std::string::npos ? std::string::npos : e - p - 6);
}

std::vector<int> Dovecot::sessions_in(const std::string& command) const {
  std::vector<int> out;
  const int master = master_pid();
  if (master <= 0) return out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    // Only direct children of this master count, so other Dovecot servers on the machine are left
    // out.
    if (parent_pid(pid) != master) continue;
    // A process may end after it was listed. The open then fails, the title is empty and the entry
    // is skipped.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!title.starts_with("dovecot/imap ")) continue;  // not imap-login, not the other services
    if (title.find(" " + command + "]") != std::string::npos || title.find(" " + command + " ") != std::string::npos)
      out.push_back(pid);
  }
  return out;
}

std::string Dovecot::log_text() const {
  std::ifstream in(dir_ / "dovecot.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Dovecot::wire_commands() const {
  std::vector<std::string> out;
  const fs::path dir = dir_ / "home" / "test" / "dovecot.rawlog";
  std::vector<fs::path> files;
  std::error_code ec;
  // The error code keeps a missing folder from throwing: without recorded sessions the result is
  // empty.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".in") files.push_back(e.path());
  // Directory order is unspecified; sorting by path makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto sp = line.find(' ');
      // "a1 SELECT INBOX" becomes "SELECT INBOX", and a line with no space, such as the DONE that
      // ends an IDLE, stays whole.
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
  }
  return out;
}

// Returns quietly when the time runs out, so a caller that must know has to check for itself.
void Dovecot::wait_sessions_ended() const {
  const int master = master_pid();
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (parent_pid(pid) != master) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string title((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A session's imap process (its title names the user and address) and its rawlog.
      any = any || title.starts_with("dovecot/imap ") || title.find("rawlog") != std::string::npos ||
            title.find("postlogin") != std::string::npos;
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The .in files are counted, one per session; without the folder the count is 0.
std::size_t Dovecot::wire_sessions() const {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "home" / "test" / "dovecot.rawlog", ec))
    n += e.path().extension() == ".in";
  return n;
}

std::string TestMessage::text() const {
  std::string s;
  s += "From: " + from + "\r\n";
  s += "To: " + to + "\r\n";
  s += "Subject: " + subject + "\r\n";
  s += "Date: " + date + "\r\n";
  if (!message_id.empty()) s += "Message-ID: <" + message_id + ">\r\n";
  // Extra headers are given without a line end, as CRLF is added here. A folded one must bring its
  // inner line breaks.
  for (const auto& h : extra_headers) s += h + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

}  // namespace tovrand::test
