// Message-ID checks, calendar conversions and the small helpers of the IMAP code.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "mail/internal.hpp"
#include "util/clock.hpp"

namespace tovrand::mail {

using namespace detail;

// Only the verdict comes back: the unwrapped ID is used for the checks and then dropped. "<a@b>"
// and "a@b" both pass, while "<a@b" keeps its bracket and fails the character check.
Status normalize_message_id(std::string_view text) {
  if (text.empty()) return fail("Message-ID is empty");
  std::string_view id = text;
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
    if (id.size() == 2) return fail("Message-ID is empty");
    // Catches "<<a@b>>" before unwrapping, so it gets its own message instead of the general
    // character-set error.
    if (id[1] == '<' || id[id.size() - 2] == '>')
      return fail("Message-ID has more than one pair of outer angle brackets");
    id = id.substr(1, id.size() - 2);
  }
  // Measured after unwrapping, so the brackets do not count towards the 998 bytes.
  if (id.size() > 998) return fail("Message-ID exceeds the maximum allowed length");
  // Splits at the first "@"; a second one lands in the domain part, where the character check
  // rejects it.
  std::size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size())
    return fail("Message-ID must be a single local@domain token");
  auto allowed = [](char c) {
    if (is_ascii_alnum(c)) return true;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
      case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
        return true;
      default:
        return false;
    }
  };
  for (std::string_view part : {id.substr(0, at), id.substr(at + 1)})
    for (char c : part)
      if (!allowed(c)) return fail("Message-ID contains characters outside the allowed RFC 5322 dot-atom set");
  return {};
}

std::optional<HeaderPair> is_message_id_header(std::span<const HeaderPair> headers) {
  for (const HeaderPair& h : headers)
    if (iequals(h.first, "message-id")) return h;
  return std::nullopt;
}

// Returns the UIDs in ascending order with duplicates kept, cut to the 500 highest.
std::vector<std::uint32_t> sort_uids(std::vector<std::uint32_t> uids) {
  if (uids.size() <= 20) {
    for (std::size_t i = 1; i < uids.size(); ++i)
      for (std::size_t j = i; j > 0 && uids[j - 1] > uids[j]; --j) std::swap(uids[j - 1], uids[j]);
  } else {
    std::sort(uids.begin(), uids.end());
  }
  // Must follow the sort: the front then holds the lowest values, so 503 UIDs lose their three
  // smallest.
  if (uids.size() > 500) uids.erase(uids.begin(), uids.end() - 500);
  return uids;
}

std::string imap_since_date(std::uint64_t days) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::int64_t ms = app_clock().wall_ms();
  std::uint64_t now = ms > 0 ? static_cast<std::uint64_t>(ms) / 1000 : 0;
  // Compares by division first, so a huge day count cannot overflow the multiplication; it goes
  // back to the epoch, giving 01-Jan-1970.
  std::uint64_t back = days > now / 86'400 ? now : days * 86'400;
  std::uint64_t since = now - std::min(back, now);
  CivilDate c = civil_from_days(since / 86'400);
  // Month 3 reads three letters from offset 6, "Mar".
  return fmt::format("{:02}-{}-{:04}", c.day, kMonths.substr((c.month - 1) * 3, 3), c.year);
}

// Rethrows the stored exception because its type can only be recovered by catching it.
std::string imap_panic_message(std::exception_ptr caught) {
  if (!caught) return "unknown panic payload";
  try {
    std::rethrow_exception(caught);
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so null gets the fallback text.
    return s ? std::string(s) : std::string("unknown panic payload");
  } catch (const std::string& s) {
    return s;
  } catch (const std::string_view& s) {
    return std::string(s);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

}  // namespace tovrand::mail
