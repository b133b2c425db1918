// Gmail message changes: Message-ID resolution, trash, archive, labels, read state and the
// trash by sender.
#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>

#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"
#include "util/app_log.hpp"
#include "util/chunked_fetch.hpp"

namespace tovrand::gmail {

using namespace detail;

namespace {

// Changes Gmail messages over the REST API. apply_action first settles on a Gmail id, going
// through find_by_rfc822 when the given id holds "@", and then hands a Change to run_change, which
// picks the message or the thread as target, turns a label name into an id, sends one request and
// maps the answer to a status. The single operations such as trash and archive use the same
// run_change but flatten its status with plain. trash_from_sender works apart from them: it lists
// the sender's inbox in rounds and moves each round to the trash before it lists again.
void stage(std::string_view name, std::string detail) { log_gmail_stage(name, "-", detail); }

// The sizes are compared first because the three-iterator std::equal reads as far into `b` as `a`
// is long. The casts keep a negative char out of std::tolower, which is undefined for one.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty id passes, since all_of over nothing is true; callers that must refuse it test for
// emptiness themselves.
bool plain_gmail_id(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view dash_if_none(const std::optional<std::string>& v) { return v ? std::string_view(*v) : "-"; }

// For kind "threads" and id "18c4" this gives "/threads/18c4", to which change_request adds the
// suffix. The id is percent-encoded because it has to stay a single path segment.
std::string target_path(const ModifyTarget& t) { return fmt::format("/{}/{}", t.kind, percent_encode(t.id)); }

// Used for a header value taken from a message, so that it cannot break a stage entry into several
// lines. Each CR and each LF becomes its own space: "a\r\nb" turns into "a", two spaces, "b".
std::string one_line(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// What the five changes differ in.
struct Change {
  std::string_view name;           // stage prefix: "trash", "archive", ...
  std::string_view suffix;         // "/trash" or "/modify"
  std::string_view request_error;  // "Trash request"
  std::string_view failure;        // "Trash failed"
  std::vector<std::string> add;
  std::vector<std::string> remove;
  bool no_body = false;
};

Change trash_change() { return Change{"trash", "/trash", "Trash request", "Trash failed", {}, {}, true}; }
// Gmail has no archive call of its own: a message is archived by losing the INBOX label.
Change archive_change() { return Change{"archive", "/modify", "Archive request", "Archive failed", {}, {"INBOX"}}; }
Change mark_read_change() {
  return Change{"mark_read", "/modify", "Mark as read request", "Mark as read failed", {}, {"UNREAD"}};
}
// Both lists are empty here because the label's id is not known yet; run_change looks it up by
// name and adds it.
Change add_label_change() { return Change{"add_label", "/modify", "Add label request", "Add label failed", {}, {}}; }
// The label id is added later by run_change, while INBOX is removed in the same request, so a
// failed request cannot leave the move half done.
Change move_to_label_change() {
  return Change{"move_to_label", "/modify", "Move to label request", "Move to label failed", {}, {"INBOX"}};
}

std::vector<std::string> message_id_header() { return {"Message-ID"}; }

// Takes the ids from `start` up to but not including `end`; the caller keeps start <= end <=
// ids.size(). In bulk, trashing is expressed as a label change (TRASH on, INBOX off) instead of
// one "/trash" call per message.
HttpRequest trash_batch(std::string_view token, const std::vector<std::string>& ids, std::size_t start,
                        std::size_t end) {
  std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 ids.begin() + static_cast<std::ptrdiff_t>(end));
  return batch_modify_request(token, std::move(chunk), {"TRASH"}, {"INBOX"});
}

// A request for one change, with its body (trash has none and says so).
HttpRequest change_request(const std::string& token, const Change& c, const ModifyTarget& target,
                           const std::vector<std::string>& add) {
  std::string url = api_url(target_path(target) + std::string(c.suffix));
  if (c.no_body) {
    HttpRequest req = bearer_request("POST", std::move(url), token);
    req.headers.emplace_back("Content-Length", "0");
    req.repeatable = true;  // trash and untrash set a state: a second time changes nothing
    return req;
  }
  // The labels to add come from the `add` parameter and not from c.add, because only the parameter
  // holds a label id found at run time. Empty lists are left out, so an archive posts just
  // {"removeLabelIds":["INBOX"]}.
  Json body = Json::object();
  if (!add.empty()) body["addLabelIds"] = add;
  if (!c.remove.empty()) body["removeLabelIds"] = c.remove;
  auto req = json_request("POST", std::move(url), token, body);
  req.repeatable = true;  // labels added and removed: a second time changes nothing
  return req;
}

// Sends one change for one message or thread. The label is resolved before the change is sent, so
// a label failure leaves the message as it was; a label that was created stays even if the change
// then fails. Only a 404 answer to the change itself marks the failure as gone; label and
// transport errors do not.
Task<mail::ActionStatus> run_change(const std::string& token, const Change& c, const std::string& message_id,
                                    const std::optional<std::string>& thread_id, bool apply_to_thread,
                                    std::optional<std::string> label_name) {
  ModifyTarget target = gmail_modify_target(message_id, thread_id, apply_to_thread);
  std::string head = fmt::format("message_id={} thread_id={}", message_id, dash_if_none(thread_id));
  std::string where = fmt::format("target={}/{}", target.kind, target.id);
  std::string label_field = label_name ? fmt::format(" label_name={}", *label_name) : std::string();
  stage(fmt::format("{}.start", c.name), fmt::format("{}{} {}", head, label_field, where));

  // A copy, because the Change is const and the label id found below belongs to this run only.
  std::vector<std::string> add = c.add;
  std::string label_id;
  if (label_name) {
    auto id = co_await ensure_label(token, *label_name);
    if (!id) co_return mail::action_failed(id.error());
    label_id = *id;
    add.push_back(label_id);
  }

  auto resp = co_await send(change_request(token, c, target, add));
  if (!resp) co_return mail::action_failed(fmt::format("{}: {}", c.request_error, resp.error()));
  if (resp->ok()) {
    std::string label_done = label_name ? fmt::format(" label_name={} label_id={}", *label_name, label_id) : "";
    stage(fmt::format("{}.done", c.name), fmt::format("{}{} {}", head, label_done, where));
    co_return mail::ActionStatus{};
  }
  stage(fmt::format("{}.error", c.name),
        fmt::format("{}{} status={} body={}", head, label_field, resp->status_line(), resp->body));
  // 404: Gmail has no message (or thread) of that id any more.
  co_return mail::action_failed(fmt::format("{}: {}", c.failure, resp->body), resp->status == 404);
}

// Keeps only the error text, so callers of the single operations cannot tell a vanished message
// from another failure; apply_action passes the full status on.
Status plain(const mail::ActionStatus& s) {
  if (!s) return fail(s.error().text);
  return {};
}

}  // namespace

Result<std::string> gmail_rfc822_query(std::string_view message_id) {
  if (auto valid = mail::normalize_message_id(message_id); !valid) return std::unexpected(valid.error());
  return fmt::format("rfc822msgid:\"{}\"", strip_angle_brackets(message_id));
}

bool message_ids_match(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    s = mail::trim_unicode(s);
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
    return s;
  };
  return norm(a) == norm(b);
}

// A missing, blank or malformed thread id is no error: the change quietly narrows to the single
// message. An id such as "18c/4" fails the character test because of the slash. The message id is
// not checked here; apply_action does that before it gets this far.
ModifyTarget gmail_modify_target(std::string_view message_id, const std::optional<std::string>& thread_id,
                                 bool apply_to_thread) {
  if (apply_to_thread && thread_id && !mail::trim_unicode(*thread_id).empty() && plain_gmail_id(*thread_id))
    return ModifyTarget{"threads", *thread_id};
  return ModifyTarget{"messages", std::string(message_id)};
}

// The search only proposes candidates. An id is returned only after the candidate's own Message-ID
// header has been read and found equal, so a loose search hit does not become the target of a
// change.
Task<Result<std::optional<std::string>>> find_by_rfc822(std::string access_token, std::string message_id) {
  using Found = std::optional<std::string>;
  auto query = gmail_rfc822_query(message_id);
  if (!query) co_return std::unexpected(query.error());
  stage("find_by_rfc822.start", fmt::format("rfc822_id={}", message_id));

  // At most five candidates are asked for, and listed_ids is called without a page pointer, so
  // further pages are not followed.
  auto search = co_await send(list_messages_request(access_token, *query, "5"));
  if (!search) co_return failf("Gmail search request: {}", search.error());
  if (!search->ok()) {
    stage("find_by_rfc822.search_error", fmt::format("rfc822_id={} status={}", message_id, search->status_line()));
    co_return failf("Gmail search {}: {}", search->status_line(), search->body);
  }
  auto candidates = listed_ids(search->body);
  if (!candidates) co_return failf("Gmail search parse: {}: {}", candidates.error(), search->body);
  // No hit is a success with an empty value, which apply_action turns into a failure marked as
  // gone.
  if (candidates->empty()) {
    stage("find_by_rfc822.done", fmt::format("rfc822_id={} found=false", message_id));
    co_return Found{};
  }

  // Candidates are read one after another and the first match ends the loop. A metadata request
  // that fails ends the whole lookup with an error; the remaining candidates are not tried.
  for (const auto& candidate : *candidates) {
    auto meta = co_await send(metadata_request(access_token, candidate, message_id_header()));
    if (!meta) co_return failf("Gmail metadata request: {}", meta.error());
    if (!meta->ok()) {
      stage("find_by_rfc822.metadata_error",
            fmt::format("rfc822_id={} candidate={} status={}", message_id, candidate, meta->status_line()));
      co_return failf("Gmail metadata fetch {}: {}", meta->status_line(), meta->body);
    }
    auto headers = metadata_headers(meta->body);
    if (!headers) co_return failf("Gmail metadata parse: {}: {}", headers.error(), meta->body);
    std::optional<std::string> actual;
    // The first header of that name counts and later duplicates are ignored. Letter case is
    // ignored because mail programs also write "Message-Id".
    for (const auto& [name, value] : *headers) {
      if (iequals_ascii(name, "Message-ID")) {
        actual = value;
        break;
      }
    }
    if (actual && message_ids_match(*actual, message_id)) {
      stage("find_by_rfc822.done", fmt::format("rfc822_id={} found={}", message_id, candidate));
      co_return Found{candidate};
    }
    // A candidate without the header counts as a mismatch and is logged with "-".
    stage("find_by_rfc822.candidate_mismatch", fmt::format("rfc822_id={} candidate={} actual={}", message_id, candidate,
                                                           actual ? one_line(*actual) : std::string("-")));
  }
  stage("find_by_rfc822.mismatch", fmt::format("rfc822_id={} checked={}", message_id, candidates->size()));
  // Hits without a match are an error and not "not found", so apply_action does not report the
  // message as gone.
  co_return failf("Gmail search returned {} candidate(s) but none had a matching Message-ID: {}", candidates->size(),
                  message_id);
}

// Parameters are taken by value and the Change is a named local because run_change holds
// references to them across its suspensions; they have to live in this coroutine's frame until it
// finishes. The four operations below follow the same pattern.
Task<Status> trash(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                   bool apply_to_thread) {
  Change c = trash_change();
  co_return plain(co_await run_change(access_token, c, message_id, thread_id, apply_to_thread, std::nullopt));
}

Task<Status> archive(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                     bool apply_to_thread) {
  Change c = archive_change();
  co_return plain(co_await run_change(access_token, c, message_id, thread_id, apply_to_thread, std::nullopt));
}

Task<Status> mark_read(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread) {
  Change c = mark_read_change();
  co_return plain(co_await run_change(access_token, c, message_id, thread_id, apply_to_thread, std::nullopt));
}

// The name always arrives in run_change as a filled optional, even when it is empty text;
// ensure_label then refuses the empty name before any change is sent.
Task<Status> add_label(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                       bool apply_to_thread, std::string label_name) {
  Change c = add_label_change();
  co_return plain(co_await run_change(access_token, c, message_id, thread_id, apply_to_thread, std::move(label_name)));
}

Task<Status> move_to_label(std::string access_token, std::string message_id, std::optional<std::string> thread_id,
                           bool apply_to_thread, std::string label_name) {
  Change c = move_to_label_change();
  co_return plain(co_await run_change(access_token, c, message_id, thread_id, apply_to_thread, std::move(label_name)));
}

Status check_message_id(std::string_view message_id) {
  // This test comes first because a Message-ID normally holds dots and other characters that
  // plain_gmail_id would refuse.
  if (message_id.find('@') != std::string_view::npos) return {};
  if (message_id.empty() || !plain_gmail_id(message_id)) return fail("Invalid Gmail message id");
  return {};
}

// Works in up to three steps: find the Gmail id, apply the action, then mark as read. Each step
// runs only if the one before succeeded. When marking as read fails, the action has already taken
// effect although the result is a failure; sending the whole action again is harmless, as these
// changes set a state.
Task<mail::ActionStatus> apply_action(std::string access_token, MailAction a) {
  if (auto valid = check_message_id(a.message_id); !valid) co_return mail::action_failed(valid.error());
  std::string id = a.message_id;
  if (id.find('@') != std::string::npos) {
    auto found = co_await find_by_rfc822(access_token, a.message_id);
    if (!found) co_return mail::action_failed(found.error());
    if (!*found) co_return mail::action_failed(fmt::format("Message not found in Gmail: {}", a.message_id), true);
    id = **found;
  }

  const std::optional<std::string> no_label;
  // A default status is a success, so an action name not handled below changes nothing and goes on
  // to the read state. The same holds for "label" without a target name.
  mail::ActionStatus changed;
  if (a.action == "trash") {
    changed = co_await run_change(access_token, trash_change(), id, a.thread_id, a.apply_to_thread, no_label);
  } else if (a.action == "archive") {
    changed = co_await run_change(access_token, archive_change(), id, a.thread_id, a.apply_to_thread, no_label);
  } else if (a.action == "label") {
    if (a.target_name)
      changed = co_await run_change(access_token, add_label_change(), id, a.thread_id, a.apply_to_thread, a.target_name);
  } else if (a.action == "quarantine" || a.action == "move_to_folder") {
    // Without a name the move would only take INBOX away, which is an archive, so it is refused
    // before any change is sent.
    if (!a.target_name) co_return mail::action_failed("No destination folder specified");
    changed = co_await run_change(access_token, move_to_label_change(), id, a.thread_id, a.apply_to_thread, a.target_name);
  }
  // Returned whole, so the gone mark reaches the caller and no second request goes to a message
  // that could not be changed.
  if (!changed) co_return changed;

  if (a.mark_as_read)
    co_return co_await run_change(access_token, mark_read_change(), id, a.thread_id, a.apply_to_thread, no_label);
  co_return mail::ActionStatus{};
}

// Every round starts the listing again at its first page. That works because a trashed message
// loses INBOX and drops out of the "in:inbox" query, so the next round finds the messages that are
// left.
Task<Result<std::uint32_t>> trash_from_sender(std::string access_token, std::string sender) {
  HttpClient client;
  std::string address = sender;
  // The address is placed between quotes in the query, and a quote inside it would end the term
  // early.
  std::erase(address, '"');
  std::string query = fmt::format("from:\"{}\" in:inbox", address);

  // In rounds of up to one batch (list_round): memory stays one batch however much the
  // sender sent. A round that holds a message trashed in the round before would never end.
  const ListingTexts texts{"List", "Parse list"};
  std::size_t trashed = 0, pages = 0;
  std::unordered_set<std::string> previous;
  for (;;) {
    // With 500 ids a page and kTrashBatch wanted, two full pages fill a round. The running totals
    // are passed in so that the listing bound covers the whole run and not just one round.
    auto round = co_await list_round(client, access_token, query, 500, false, kTrashBatch, trashed, pages, texts);
    if (!round) co_return fail(round.error());
    pages += round->pages;
    // Checked before anything of this round is trashed. Only the round directly before is
    // remembered, which keeps memory small and still catches a listing that stands still.
    for (const auto& id : round->ids)
      if (previous.contains(id))
        co_return failf("{}: the listing did not end: {} is listed again after it was trashed", texts.what, id);
    // A round can exceed one batch, as list_round adds whole pages: three pages of 400 make 1,200
    // ids, sent as 1,000 and 200.
    for (std::size_t start = 0; start < round->ids.size(); start += kTrashBatch) {
      std::size_t end = std::min(round->ids.size(), start + kTrashBatch);
      auto batch = co_await client.send_async(trash_batch(access_token, round->ids, start, end));
      // A failure ends the run with an error and without a count; batches sent earlier stay in the
      // trash.
      if (!batch) co_return failf("Batch trash: {}", batch.error());
      if (!batch->ok()) co_return failf("Batch trash failed: {}", batch->body);
    }
    trashed += round->ids.size();
    // Tested after the round has been trashed, so the last page is included. An inbox without
    // matches gives an empty last round and the result 0.
    if (round->last) co_return static_cast<std::uint32_t>(std::min<std::size_t>(trashed, UINT32_MAX));
    previous = std::unordered_set<std::string>(round->ids.begin(), round->ids.end());
  }
}

}  // namespace tovrand::gmail
