/*
 * Reads, counts, appends and rewrites line-based files. Reading runs one buffered loop that cuts
 * the bytes at LF; each line then loses a trailing CR, passes the optional filter and the UTF-8
 * check, and reaches the caller's callback. Counting has its own loop over a fixed buffer, since
 * it needs no line text. Both writers build their full text in memory and hand it to a file helper
 * in one call.
 */
#include "util/jsonl.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/files.hpp"

namespace tovrand {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

// An open descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file 8 KiB at a time into one growing buffer and hands on each raw line (without
// LF, CR kept) as a view into it, so a long line is copied once. Returns false with errno set
// when a read fails.
template <class OnRaw>
bool for_each_raw_line(int fd, OnRaw&& on_raw) {
  std::string buf;
  std::size_t start = 0;  // first byte of the line not yet handed on
  std::size_t scanned = 0;  // bytes after start already known to hold no LF
  for (;;) {
    // Consumed bytes are dropped only once they fill at least half the buffer, so an erase never
    // moves more bytes than it frees. With 10000 bytes held and start at 6000, 4000 bytes move
    // down and scanned drops by 6000 to keep pointing at the same byte.
    if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      scanned -= start;
      start = 0;
    }
    std::size_t old = buf.size();
    buf.resize(old + kReadBuffer);
    ssize_t n;
    do {
      n = ::read(fd, buf.data() + old, kReadBuffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    buf.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    for (;;) {
      // Searching from scanned instead of start keeps a line that spans many reads from being
      // searched again from its beginning.
      const void* lf = std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
      if (!lf) {
        scanned = buf.size();
        break;
      }
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      // The view is good only during the call: the next erase or resize may move the bytes under
      // it.
      on_raw(std::string_view(buf.data() + start, end - start));
      start = scanned = end + 1;
    }
  }
  // A file ending in LF leaves start at the buffer's end, so no extra empty line is reported.
  if (start < buf.size()) on_raw(std::string_view(buf.data() + start, buf.size() - start));
  return true;
}

}  // namespace

bool jsonl_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs are the common case: skip eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only begin overlong forms, so two-byte sequences need no minimum
    // check below. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    p += len;
  }
  return true;
}

Result<JsonlReadReport> read_jsonl_lines(const fs::path& path,
                                         const std::function<void(std::string_view, std::size_t)>& on_line,
                                         const std::function<bool(std::string_view)>& wanted) {
  JsonlReadReport report;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return report;
    return failf("cannot read {}: {}", path.string(), std::strerror(errno));
  }
  report.existed = true;
  std::size_t number = 0;
  bool ok = for_each_raw_line(f.fd, [&](std::string_view line) {
    // Counted before the filter and the UTF-8 check, so numbers match positions in the file even
    // when lines are passed over.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The filter may see bytes that are not UTF-8, and a line it rejects is never listed as
    // invalid.
    if (wanted && !wanted(line)) return;
    if (!jsonl_valid_utf8(line)) {
      report.invalid_utf8_lines.push_back(number);
      return;
    }
    on_line(line, number);
  });
  if (!ok) return failf("cannot read {}: {}", path.string(), std::strerror(errno));
  return report;
}

Result<std::size_t> count_jsonl_lines(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failf("cannot read {}: {}", path.string(), std::strerror(errno));
  char buf[64 * 1024];
  std::size_t lines = 0;
  bool open_line = false;
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("cannot read {}: {}", path.string(), std::strerror(errno));
    }
    if (n == 0) break;
    const char* p = buf;
    const char* e = buf + n;
    while (p < e) {
      const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(e - p));
      if (!lf) {
        // Carried across reads: "a\nb" has one LF and an open tail, giving 2.
        open_line = true;
        break;
      }
      ++lines;
      open_line = false;
      p = static_cast<const char*>(lf) + 1;
    }
  }
  return lines + (open_line ? 1 : 0);
}

Status append_jsonl_line(const fs::path& path, std::string_view json) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  return append_to_file(path, line);
}

Status rewrite_jsonl(const fs::path& path, const std::vector<std::string>& lines) {
  std::size_t total = 0;
  for (auto& l : lines) total += l.size() + 1;
  std::string content;
  content.reserve(total);
  for (auto& l : lines) {
    content.append(l);
    content.push_back('\n');
  }
  return write_file_atomic(path, content);
}

std::string describe_skipped_lines(const std::vector<std::size_t>& lines) {
  if (lines.empty()) return {};
  std::string out;
  std::size_t shown = 0;
  for (auto n : lines) {
    // Ten numbers print in full; with twelve, the eleventh pass appends ",… (12 in all)" and
    // stops.
    if (shown == 10) {
      out += fmt::format(",… ({} in all)", lines.size());
      break;
    }
    if (shown) out += ',';
    out += std::to_string(n);
    ++shown;
  }
  return out;
}

}  // namespace tovrand
