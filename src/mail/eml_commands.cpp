// The two commands that hand the page one raw message to parse itself: `read_file` for a
// dropped .eml file and `get_apple_mail_eml` for the message selected in Apple Mail.
#include "mail/eml_commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/dispatch.hpp"
#include "mail/mail.hpp"
#include "util/http.hpp"

extern char** environ;

namespace tovrand {

// A downloaded message and an opened file have the same limit.
static_assert(kMaxEmlFileBytes == kMaxMessageBytes);

namespace {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Reads at most `limit` + 1 bytes from `fd`, so a file that grew after its size was
// checked is still caught by the limit instead of being read whole.
Result<std::string> read_bounded_fd(int fd, std::uintmax_t limit) {
  std::string data;
  std::array<char, 1 << 16> buf{};
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::uintmax_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  auto data = read_bounded_fd(fd, limit);
  ::close(fd);
  return data;
}

// A path handed over by the page: the system would stop at an embedded NUL and open a
// different file than the one whose name was checked, and no real file name needs a
// control character.
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8 (the page's paths are JSON text, so UTF-8).
    if (c == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(path[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only these variables reach the runner; the rest of the environment is left behind.
constexpr std::array<std::string_view, 12> kRunnerEnvironment = {
    "PATH",         "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR",  "TEMP",    "TMP",
    "USERPROFILE", "LOCALAPPDATA", "APPDATA",   "PATHEXT", "COMSPEC", "NUMBER_OF_PROCESSORS"};

std::vector<std::string> runner_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    for (auto allowed : kRunnerEnvironment) {
      if (ascii_iequals(name, allowed)) {
        out.emplace_back(entry);
        break;
      }
    }
  }
  return out;
}

struct RunOutput {
  std::string out;
  std::string err;
};

// Starts `program` with `args` in the folder "/" with the filtered environment, and
// collects both output streams until it exits. Its exit status is not looked at.
Result<RunOutput> run_collecting(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(os_error_text(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = runner_environment();
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(os_error_text(rc));
  }

  RunOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  std::array<char, 1 << 14> buf{};
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

void register_eml_commands(CommandTable& t) {
  t.add_sync("read_file", {req("path", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    auto text = read_eml_file(c.args.str("path"));
    if (!text) return std::unexpected(CommandError(text.error()));
    return Json(std::move(*text));
  });
  t.add_sync("get_apple_mail_eml", {}, [](CommandContext&) -> CommandResult {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    auto text = apple_mail_eml(std::filesystem::path(kOsascriptPath), tmp / kAppleMailExchangeFile);
    if (!text) return std::unexpected(CommandError(text.error()));
    return Json(std::move(*text));
  });
}

const CommandRegistrar reg(register_eml_commands);

}  // namespace

Result<std::string> read_eml_file(const std::filesystem::path& path) {
  if (has_control_character(path.native())) return fail(std::string(kControlCharacterPathText));
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !ascii_iequals(std::string_view(ext).substr(1), "eml"))
    return fail("Only .eml files can be opened here.");
  // The checks below look at the descriptor that is then read, so a file swapped between
  // the checks and the read cannot slip past them. Non-blocking: opening a FIFO must not
  // hang the main thread before it is found not to be a regular file.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file.");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxEmlFileBytes) return fail("This .eml file is too large to open.");
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  auto bytes = read_bounded_fd(f.fd, kMaxEmlFileBytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kMaxEmlFileBytes) return fail("This .eml file is too large to open.");
  // The text the message records are built from: header bytes that are not UTF-8 read in the
  // message's charset (else windows-1252), the rest as UTF-8 with replacement.
  return std::string(mail::ParsedMessage(*bytes).text());
}

std::string apple_mail_script(std::string_view exchange_path) {
  const std::array<std::string, 14> lines = {
      "tell application \"Mail\"",
      "    set msgs to selection",
      "    if (count of msgs) is 0 then return \"NO_SELECTION\"",
      "    set src to source of item 1 of msgs",
      "    try",
      fmt::format("        set fh to open for access POSIX file \"{}\" with write permission", exchange_path),
      "        set eof of fh to 0",
      "        write src to fh as \u00abclass utf8\u00bb",
      "        close access fh",
      "    on error errMsg",
      "        return \"SCRIPT_ERROR:\" & errMsg",
      "    end try",
      "    return \"OK\"",
      "end tell",
  };
  std::string script;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) script.push_back('\n');
    script += lines[i];
  }
  return script;
}

Result<std::string> apple_mail_eml(const std::filesystem::path& runner, const std::filesystem::path& exchange) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(runner, ec))
    return failf("osascript not found at {} (Apple Mail import requires macOS)", runner.string());
  auto ran = run_collecting(runner, {"-e", apple_mail_script(mail::utf8_lossy(exchange.string()))});
  if (!ran) return failf("Failed to run osascript: {}", ran.error());
  std::string out = mail::utf8_lossy(ran->out);
  std::string_view trimmed = trim_ws(out);
  if (trimmed == "NO_SELECTION") return fail("NO_SELECTION");
  constexpr std::string_view kScriptError = "SCRIPT_ERROR:";
  if (trimmed.starts_with(kScriptError))
    return failf("AppleScript error: {}", trim_ws(trimmed.substr(kScriptError.size())));
  if (trimmed == "OK") {
    // Apple Mail wrote the whole message there; it is read whole.
    auto bytes = read_bounded(exchange, std::numeric_limits<std::uintmax_t>::max() - 1);
    if (!bytes) return fail(bytes.error());
    return mail::utf8_lossy(*bytes);
  }
  return failf("Unexpected osascript output: {} / {}", trimmed, mail::utf8_lossy(ran->err));
}

}  // namespace tovrand
