// Gmail message records: the raw member's decoding, the record rule and the catch-up listing.
#include <algorithm>
#include <array>

#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"

namespace tovrand::gmail {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kTable = make_table();

// base64url; with `padded` the canonical "=" padding is required, without it any "=" is refused.
Result<std::string> decode_base64url(std::string_view s, bool padded) {
  std::string_view body = s;
  if (padded) {
    std::size_t pads = 0;
    while (pads < body.size() && pads < 2 && body[body.size() - 1 - pads] == '=') ++pads;
    body = body.substr(0, body.size() - pads);
    std::size_t want = (4 - body.size() % 4) % 4;
    if (s.size() % 4 != 0 || pads != want) {
      // A stray "=" inside the text is an invalid symbol rather than bad padding.
      for (std::size_t i = 0; i < body.size(); ++i)
        if (kTable[static_cast<unsigned char>(body[i])] < 0)
          return failf("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(body[i])), i);
      return fail("Invalid padding");
    }
  }
  for (std::size_t i = 0; i < body.size(); ++i)
    if (kTable[static_cast<unsigned char>(body[i])] < 0)
      return failf("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(body[i])), i);
  if (body.size() % 4 == 1) return fail("Invalid input length.");

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last symbol must be zero, or the text is not canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = body.size() - 1;
    return failf("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(body[last])),
                 last);
  }
  return out;
}

}  // namespace

Result<std::string> decode_raw(std::string_view raw) {
  if (auto plain = decode_base64url(raw, false)) return plain;
  return decode_base64url(raw, true);
}

// One builder for every provider: the Gmail record differs only in its provider members.
std::optional<mail::InboxMessage> build_message(std::string_view account_id, std::string_view gmail_id,
                                                std::optional<std::string> thread_id,
                                                std::optional<std::string_view> internal_date,
                                                const std::optional<std::vector<std::string>>& label_ids,
                                                std::string_view decoded, EmptyFrom empty_from) {
  return mail::build_gmail_message(account_id, gmail_id, std::move(thread_id), internal_date, label_ids, decoded,
                                   empty_from == EmptyFrom::Keep);
}

namespace detail {

Result<RawMessage> parse_raw_message(std::string_view body, bool with_labels) {
  auto obj = parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  RawMessage r;
  auto raw = json_string(*obj, "raw");
  if (!raw) return std::unexpected(raw.error());
  r.raw = std::move(*raw);
  auto thread = json_opt_string(*obj, "threadId");
  if (!thread) return std::unexpected(thread.error());
  r.thread_id = std::move(*thread);
  auto date = json_opt_string(*obj, "internalDate");
  if (!date) return std::unexpected(date.error());
  r.internal_date = std::move(*date);
  if (with_labels) {
    auto labels = opt_string_list(*obj, "labelIds");
    if (!labels) return std::unexpected(labels.error());
    r.label_ids = std::move(*labels);
  }
  return r;
}

std::vector<mail::InboxMessage> build_fetched(const std::string& account_id,
                                              const std::vector<std::pair<std::string, std::string>>& fetched,
                                              bool use_internal_date) {
  std::vector<mail::InboxMessage> out;
  out.reserve(fetched.size());
  for (const auto& [id, body] : fetched) {
    auto parsed = parse_raw_message(body, true);
    if (!parsed) continue;
    auto decoded = decode_raw(parsed->raw);
    if (!decoded) continue;
    std::optional<std::string_view> date;
    if (use_internal_date && parsed->internal_date) date = *parsed->internal_date;
    auto record = build_message(account_id, id, parsed->thread_id, date, parsed->label_ids, *decoded);
    if (record) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace detail

Task<Result<std::vector<mail::InboxMessage>>> fetch_since(std::string access_token, std::string account_id,
                                                          std::uint64_t since_ms) {
  using namespace detail;
  std::string query = fmt::format("in:inbox after:{}", since_ms / 1000);
  auto resp = co_await send(list_messages_request(access_token, query, "500"));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  // An error answer is an error, never an empty inbox: the watcher would otherwise report a
  // catch-up of nothing and move on.
  if (!resp->ok()) co_return fail(listing_status_error("Messages list", *resp));
  auto ids = listed_ids(resp->body);
  if (!ids) co_return failf("Parse messages list: {}", ids.error());
  if (ids->empty()) co_return std::vector<mail::InboxMessage>{};
  auto fetched = co_await fetch_raw_batch(std::move(*ids), access_token, nullptr);
  co_return build_fetched(account_id, fetched, true);
}

}  // namespace tovrand::gmail
