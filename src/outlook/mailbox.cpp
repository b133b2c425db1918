// The Outlook side of the mailbox operations that read a mailbox: inbox listing, the
// subscription scan, the Sent lookup, the unread count and the unread sweep.
#include <array>
#include <unordered_set>

#include "outlook/graph_json.hpp"
#include "outlook/graph_request.hpp"
#include "outlook/outlook.hpp"
#include "outlook/raw_batch.hpp"
#include "util/app_log.hpp"
#include "util/clock.hpp"

namespace tovrand::outlook {

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::array<std::string_view, 3> kSweepFolders = {"Inbox", "JunkEmail", "DeletedItems"};
// One listing page at the $top the sweep asks for.
constexpr std::size_t kSweepRound = 500;

// Start of the window in epoch milliseconds. A clock at or before zero, or a span reaching back
// past 1970, yields 0 instead of wrapping the unsigned subtraction. For 7 days the span is
// 604,800,000, so a clock of 700,000,000 gives 95,200,000 and one of 600,000,000 gives 0.
std::uint64_t cutoff_for(std::uint32_t days) {
  std::int64_t now = app_clock().wall_ms();
  std::uint64_t span = static_cast<std::uint64_t>(days) * kDayMs;
  if (now <= 0 || static_cast<std::uint64_t>(now) < span) return 0;
  return static_cast<std::uint64_t>(now) - span;
}

void emit_fraction(const AppHandle& app, std::string_view event, double fraction) {
  Json payload = Json::object();
  payload["fraction"] = fraction;
  (void)emit_event(app, event, payload);
}

// Keeps the list's order and its duplicates. One recipient without a readable address fails the
// whole list rather than shortening it.
Result<std::vector<std::string>> read_addresses(const Json& entry, std::string_view key) {
  auto list = detail::read_object_list(entry, key, false);
  if (!list) return fail(list.error());
  std::vector<std::string> out;
  for (const auto& r : *list) {
    auto email = detail::read_object(r, "emailAddress");
    if (!email) return fail(email.error());
    auto address = json_string(*email, "address");
    if (!address) return fail(address.error());
    out.push_back(mail::to_lower_unicode(*address));
  }
  return out;
}

}  // namespace

// Lists one page, then downloads the raw messages and turns each into a record as it is handed
// over. `window` may be null; when given, its counts are set as soon as the listing succeeds, so
// they are filled even if the downloads then fail.
Task<Result<std::vector<mail::InboxMessage>>> fetch_inbox(AppHandle app, std::string token, std::string account_id,
                                                          std::uint32_t days, double progress_base,
                                                          double progress_span, mail::InboxWindow* window) {
  auto page = co_await detail::list_inbox_window(token, cutoff_for(days));
  if (!page) co_return fail(page.error());
  if (window) *window = mail::InboxWindow{page->refs.size(), page->total};
  auto* refs = &page->refs;
  std::vector<mail::InboxMessage> records;
  if (refs->empty()) co_return records;
  std::size_t total = refs->size();
  // Both callbacks capture locals by reference. That holds because they and those locals live in
  // this coroutine's frame until the awaited download pass returns.
  const std::function<void(FetchedMessage &&)> build = [&](FetchedMessage&& m) {
    auto record = build_message(m.raw, m.job.id, m.job.is_read, m.job.internal_date_ms, account_id);
    if (record) records.push_back(std::move(*record));
  };
  const std::function<void(std::size_t)> progress = [&](std::size_t k) {
    emit_fraction(app, "inbox:fetch:progress", detail::chunk_progress(progress_base, progress_span, total, k));
  };
  auto tally = co_await detail::fetch_raw_in_chunks(token, *refs, build, progress);
  // Only a pass the tally reports as wholly failed ends in an error. Otherwise the records that
  // were built are returned, and `window` carries the unreadable count and the first reason.
  if (auto all_failed = tally.all_failed(total)) co_return fail(*all_failed);
  if (window) {
    window->unreadable = tally.unreadable;
    window->unreadable_reason = tally.first_unreadable_reason.value_or("");
  }
  co_return records;
}

// Gives nothing when the token or the listing fails, while an inbox without recent mail still
// reaches take_sorted, so callers can tell a failed scan from one that found no senders.
Task<std::optional<std::vector<mail::SenderSummary>>> scan_subscription_senders(AppHandle app, Account account,
                                                                                std::uint32_t days,
                                                                                double progress_base,
                                                                                double progress_span) {
  auto token = co_await get_valid_token(app, account);
  if (!token) co_return std::nullopt;
  auto refs = co_await detail::list_inbox_after(*token, cutoff_for(days));
  if (!refs) co_return std::nullopt;
  mail::SenderGroups groups(account.email, mail::ScanListIdForm::Lowercased);
  std::size_t total = refs->size();
  if (total != 0) {
    const std::function<void(FetchedMessage &&)> count = [&](FetchedMessage&& m) {
      // Graph hands out the MIME source itself: nothing to decode before reading it.
      if (auto scanned = mail::scan_message_from_raw(m.raw)) groups.add(*scanned);
    };
    const std::function<void(std::size_t)> progress = [&](std::size_t k) {
      emit_fraction(app, "scan:progress", detail::chunk_progress(progress_base, progress_span, total, k));
    };
    co_await detail::fetch_raw_in_chunks(*token, *refs, count, progress);
  }
  co_return groups.take_sorted();
}

Task<Result<std::optional<std::vector<std::string>>>> find_sent_recipients(AppHandle app, Account account,
                                                                           std::string message_id) {
  auto token = co_await get_valid_token(app, account);
  if (!token) co_return fail(token.error());
  if (auto ok = mail::normalize_message_id(message_id); !ok) co_return fail(ok.error());
  std::string filter = detail::internet_message_id_filter(message_id);
  HttpClient client;
  auto resp = co_await detail::send(
      client,
      detail::graph_request(
          "GET",
          fmt::format("{}/mailFolders/SentItems/messages?$filter={}&$select=id,toRecipients,ccRecipients&$top=1",
                      graph_base(), filter),
          *token));
  if (!resp) co_return failf("Sent search request: {}", resp.error());
  if (!resp->ok()) co_return failf("Sent search {}: {}", resp->status_line(), resp->body);

  auto parse = [&]() -> Result<std::optional<std::vector<std::string>>> {
    auto obj = detail::read_json_object(resp->body);
    if (!obj) return fail(obj.error());
    auto values = detail::read_object_list(*obj, "value", true);
    if (!values) return fail(values.error());
    std::optional<std::vector<std::string>> first;
    for (const auto& entry : *values) {
      auto id = json_string(entry, "id");
      if (!id) return fail(id.error());
      auto to = read_addresses(entry, "toRecipients");
      if (!to) return fail(to.error());
      auto cc = read_addresses(entry, "ccRecipients");
      if (!cc) return fail(cc.error());
      // Later entries are still read above, so a malformed one fails the answer, but only the
      // first entry's recipients are kept.
      if (first) continue;
      first = std::move(*to);
      first->insert(first->end(), cc->begin(), cc->end());
    }
    // Still unset when the listing was empty. A message found without recipients gives an empty
    // list instead, so the two cases stay distinct.
    return first;
  };
  auto found = parse();
  if (!found) co_return failf("Parse sent search resp: {}: {}", found.error(), resp->body);
  co_return std::move(*found);
}

// In rounds (list_round): memory stays one round a folder however much is unread. The first
// round of every folder is listed before anything is marked, so a refused listing changes
// nothing; each later round lists its folder again from the start. A message listed again
// after it was marked read is a change Graph did not keep, and a listing that would never end.
// A refused mark stays unread and is listed again: it is not tried twice, and a folder ends
// once a round holds nothing else (it could not get past its refusals without following a link).
Task<Result<std::uint32_t>> sweep_unread(std::string token) {
  std::string filter = encode_filter("isRead eq false");
  HttpClient client;
  struct FolderWalk {
    std::string url;
    detail::PageTexts texts;
    std::size_t pages = 0, listed = 0;
    std::vector<std::string> round;
    std::unordered_set<std::string> marked;   // in the round before
    std::unordered_set<std::string> refused;  // at most a round's worth: then the folder ends
    bool done = false;
  };
  std::vector<FolderWalk> walks;
  for (std::string_view folder : kSweepFolders)
    walks.push_back(
        {fmt::format("{}/mailFolders/{}/messages?$select=id&$top=500&$filter={}", graph_base(), folder, filter),
         {fmt::format("List unread ({})", folder), fmt::format("Parse list ({})", folder)}});

  std::size_t listed = 0;
  std::uint32_t marked = 0;
  // Each turn lists a round for every unfinished folder, then marks those rounds. The loop ends
  // after the first turn that finds no folder left to list.
  for (bool listing = true; listing;) {
    listing = false;
    for (auto& w : walks) {
      if (w.done) continue;
      auto round = co_await detail::list_round(client, token, w.url, w.texts, kSweepRound, w.pages, w.listed);
      // A listing that fails in a later round also ends the sweep with an error; marks made in
      // earlier rounds stay in the mailbox.
      if (!round) co_return fail(round.error());
      // `marked` still holds the ids of the folder's previous round here, because it is cleared
      // only when the new round is marked below.
      for (const auto& id : round->ids)
        if (w.marked.contains(id))
          co_return failf("{}: the listing did not end: {} is listed again after it was marked read",
                          w.texts.send_prefix, id);
      // The running totals go into the next list_round call, so the listing bound covers the
      // folder's whole walk and not just one round.
      w.pages += round->pages;
      w.listed += round->ids.size();
      w.round = std::move(round->ids);
      // A folder that reached its last page is not listed again, but its final round is still
      // marked, because the loop below looks at `round` and not at `done`.
      w.done = round->last;
      listing = true;
    }
    for (auto& w : walks) {
      if (w.round.empty()) continue;
      w.marked.clear();
      std::size_t tried = 0;
      for (const auto& id : w.round) {
        // Refused ids stay unread and can show up in later rounds. Skipping them keeps them out of
        // `tried`, so `listed` counts them once.
        if (w.refused.contains(id)) continue;
        ++tried;
        auto done = co_await mark_read(token, id);
        if (done) {
          ++marked;
          w.marked.insert(id);
          continue;
        }
        log_outlook_stage("sweep.mark_read_failed", "-", fmt::format("message_id={} error={}", id, done.error()));
        w.refused.insert(id);
      }
      // A round of refused ids alone leaves `tried` at 0 and finishes the folder. Once 500 ids are
      // refused they could fill a round by themselves, so that ends it too. With 500 ids tried and
      // 3 refused, the folder is listed again if pages remained.
      if (tried == 0 || w.refused.size() >= kSweepRound) w.done = true;
      listed += tried;
      w.round.clear();
    }
  }
  // Each tried id was either marked or refused, so the difference is the number of refusals, and a
  // sweep without refusals logs no summary.
  if (marked != listed) log_outlook_stage("sweep.summary", "-", fmt::format("listed={} marked={}", listed, marked));
  co_return marked;
}

Task<Result<std::uint32_t>> unread_count(std::string token) {
  HttpClient client;
  auto resp = co_await detail::send(
      client,
      detail::graph_request("GET", fmt::format("{}/mailFolders/Inbox?$select=unreadItemCount", graph_base()), token));
  if (!resp) co_return failf("Folder request: {}", resp.error());
  if (!resp->ok()) co_return failf("Folder {}: {}", resp->status_line(), resp->body);
  auto obj = detail::read_json_object(resp->body);
  auto count = obj ? detail::read_u32(*obj, "unreadItemCount") : Result<std::uint32_t>(fail(obj.error()));
  if (!count) co_return failf("Parse folder: {}: {}", count.error(), resp->body);
  co_return *count;
}

// A body without a readable id is an error, so callers never get a Draft whose id was missing from
// the answer.
Result<Draft> read_draft(std::string_view body) {
  auto obj = detail::read_json_object(body);
  if (!obj) return fail(obj.error());
  auto id = json_string(*obj, "id");
  if (!id) return fail(id.error());
  return Draft{std::move(*id)};
}

}  // namespace tovrand::outlook
