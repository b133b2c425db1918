// Gmail message records: the raw member's decoding, the record rule and the catch-up listing.
#include <algorithm>
#include <array>
#include <set>

#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "util/base64.hpp"

namespace tovrand::gmail {

Result<std::string> decode_raw(std::string_view raw) {
  using namespace base64;
  if (auto plain = decode(raw, Alphabet::UrlSafe, Padding::None)) return plain;
  return decode(raw, Alphabet::UrlSafe, Padding::Required);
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
                                                          std::uint64_t since_ms, DeliveredIds* delivered,
                                                          FetchTally* tally) {
  using namespace detail;
  std::string query = fmt::format("in:inbox after:{}", since_ms / 1000);
  auto resp = co_await send(list_messages_request(access_token, query, "500"));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  // An error answer is an error, never an empty inbox: the watcher would otherwise report a
  // catch-up of nothing and move on.
  if (!resp->ok()) co_return fail(listing_status_error("Messages list", *resp));
  auto ids = listed_ids(resp->body);
  if (!ids) co_return failf("Parse messages list: {}", ids.error());
  if (delivered) std::erase_if(*ids, [delivered](const std::string& id) { return delivered->contains(id); });
  if (ids->empty()) co_return std::vector<mail::InboxMessage>{};
  auto fetched = co_await fetch_raw_batch(std::move(*ids), access_token, nullptr, tally);
  auto records = build_fetched(account_id, fetched, true);
  if (delivered) {
    // The records go to the page, which decides them; a message downloaded that yields no
    // record is done with at once: the same bytes would yield none again.
    std::set<std::string> with_record;
    for (const auto& r : records)
      if (r.message_id) {
        delivered->add(*r.message_id, r.internal_date_ms);
        with_record.insert(*r.message_id);
      }
    for (const auto& f : fetched)
      if (!with_record.count(f.first)) delivered->settle(f.first);
  }
  co_return records;
}

}  // namespace tovrand::gmail
