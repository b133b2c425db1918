/*
 * Writes the application's log lines to a file whose path is fixed once at start-up, and drops
 * them while no path is set. Each line for the file passes through write_app_log, which rotates an
 * oversized file, masks e-mail addresses, adds the time and appends. The stage writers only format
 * their fields and rely on that masking. A failed append is reported on standard error, which
 * takes its text as given.
 */
#include "util/app_log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "util/failure_streaks.hpp"
#include "util/files.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {
std::mutex g_path_mu;  // guards the one-time set; readers copy under it (cheap)
std::optional<fs::path> g_path;

bool local_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
         c == '+' || c == '-' || c == '.' || c == '_';
}
bool domain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
}  // namespace

void init_app_log_at(const fs::path& data_dir) {
  // A folder that cannot be made fails the first line's append, which standard error tells.
  (void)create_private_dirs(data_dir / "logs");
  std::lock_guard lk(g_path_mu);
  if (!g_path) g_path = data_dir / "logs" / "tovrand.log";
}

// Without a data folder the path stays unset, and write_app_log then returns early.
void init_app_log() {
  auto dir = app_data_dir();
  if (!dir) return;
  init_app_log_at(*dir);
}

std::optional<fs::path> app_log_path() {
  std::lock_guard lk(g_path_mu);
  return g_path;
}

void reset_app_log_for_tests() {
  std::lock_guard lk(g_path_mu);
  g_path.reset();
}

// Looks for each "@" and widens from it in both directions. Text before g is already in the output
// and j is the scan position; unmasked stretches are copied in one piece when the next address, or
// the end, is reached.
std::string mask_email_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t g = 0, j = 0;
  const std::size_t n = text.size();
  while (j < n) {
    if (text[j] != '@') { ++j; continue; }
    // Stopping at g keeps a match from reaching back into an address already written.
    std::size_t l = j;
    while (l > g && local_byte(static_cast<unsigned char>(text[l - 1]))) --l;
    // The domain run also takes in a full stop that ends a sentence, so trailing dots and hyphens
    // are given back and copied later as plain text.
    std::size_t e = j + 1;
    while (e < n && domain_byte(static_cast<unsigned char>(text[e]))) ++e;
    while (e > j + 1 && (text[e - 1] == '.' || text[e - 1] == '-')) --e;
    std::string_view domain = text.substr(j + 1, e - (j + 1));
    // An "@" with nothing usable before it, or with a dotless domain after it, stays as it is.
    if (l == j || domain.find('.') == std::string_view::npos) { ++j; continue; }
    out.append(text.substr(g, l - g));
    out.push_back(text[l]);
    out.append("***@");
    out.append(domain);
    g = e;
    j = e;
  }
  out.append(text.substr(g));
  return out;
}

void write_app_log(std::string_view text) {
  auto path = app_log_path();
  if (!path) return;
  std::error_code ec;
  auto size = fs::file_size(*path, ec);
  // A missing file sets ec and skips the rotation. The size is tested before the append, so the
  // file can pass the limit by its last line.
  if (!ec && size > kAppLogRotateBytes) {
    fs::path older = *path;
    // Replaces ".log" with ".log.1". The rename overwrites an earlier file of that name, so one
    // old log is kept; if it fails, lines go on into the current file.
    older.replace_extension("log.1");
    fs::rename(*path, older, ec);
  }
  auto masked = mask_email_addresses(text);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, not a negative stamp.
  long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  auto line = fmt::format("{} {}\n", ms, masked);
  // The log cannot record its own failure: standard error is told once per failure streak.
  static FailureStreaks streaks;
  // The outcome goes to the streak tracker after successes too, not only after failures.
  auto st = append_to_file(*path, line);
  if (streaks.first_of_streak("tovrand.log", st))
    write_stderr_line(fmt::format("[tovrand:app] stage=app_log status=error err={}", st.error()));
}

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write per line so concurrent writers do not interleave inside a line.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

void log_send_stage(std::string_view stage, std::string_view account, std::string_view detail) {
  write_app_log(fmt::format("[tovrand:send] stage={} account={} {}", stage, account, detail));
}
// The address arrives whole here; write_app_log shortens its local part.
void log_imap_stage(std::string_view stage, std::string_view account_id, std::string_view email,
                    std::string_view detail) {
  write_app_log(fmt::format("[tovrand:imap] stage={} account_id={} email={} {}", stage, account_id, email, detail));
}
void log_gmail_stage(std::string_view stage, std::string_view email, std::string_view detail) {
  write_app_log(fmt::format("[tovrand:gmail] stage={} email={} {}", stage, email, detail));
}
void log_outlook_stage(std::string_view stage, std::string_view email, std::string_view detail) {
  write_app_log(fmt::format("[tovrand:outlook] stage={} email={} {}", stage, email, detail));
}

}  // namespace tovrand
