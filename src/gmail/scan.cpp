// The Gmail subscription scan: recent messages with unsubscribe links, grouped by sender.
#include <algorithm>

#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"

namespace tovrand::gmail {

using namespace detail;

Task<Result<std::vector<mail::SenderSummary>>> scan_subscription_senders(AppHandle app, std::string access_token,
                                                                         std::string account_email, std::uint32_t days,
                                                                         double progress_base, double progress_span) {
  // The window is capped at 90 days: a call with 365 searches newer_than:90d, one with 30 searches
  // newer_than:30d.
  std::string query = fmt::format("newer_than:{}d", std::min<std::uint32_t>(days, 90));
  auto resp = co_await send(list_messages_request(access_token, query, "500"));
  if (!resp) co_return failf("Messages list: {}", resp.error());
  // A refused listing is an error: an empty scan would tell the user there is nothing to find.
  if (!resp->ok()) co_return fail(listing_status_error("Messages list", *resp));
  auto ids = listed_ids(resp->body);
  if (!ids) co_return failf("Parse messages list: {}", ids.error());
  // With no ids there is nothing to download, so the scan ends here and the progress emitter is
  // never created.
  if (ids->empty()) co_return std::vector<mail::SenderSummary>{};

  // Read before the ids are moved into the download below; the progress emitter needs the number
  // of listed messages.
  std::size_t total = ids->size();
  auto after_chunk = progress_emitter(app, "scan:progress", progress_base, progress_span, total);
  auto fetched = co_await fetch_raw_batch(std::move(*ids), access_token, std::move(after_chunk));

  mail::SenderGroups groups(mail::to_lower_unicode(account_email), mail::ScanListIdForm::Lowercased);
  for (const auto& [id, body] : fetched) {
    auto parsed = parse_raw_message(body, false);
    // A message that cannot be parsed, decoded or turned into a scan message is skipped, so one
    // bad message does not cost the user the whole scan. It still counts in the total that
    // progress is measured against.
    if (!parsed) continue;
    auto decoded = decode_raw(parsed->raw);
    if (!decoded) continue;
    auto message = mail::scan_message_from_raw(*decoded);
    if (!message) continue;
    (void)groups.add(*message);
  }
  co_return groups.take_sorted();
}

}  // namespace tovrand::gmail
