// The Outlook side of the mail actions and of the clean-up after an unsubscribe.
#include <algorithm>
#include <unordered_set>

#include "outlook/graph_json.hpp"
#include "outlook/graph_request.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"
#include "util/url.hpp"

namespace tovrand::outlook {

namespace {

constexpr std::string_view kTrashFolder = "deleteditems";
constexpr std::string_view kArchiveFolder = "archive";
constexpr std::string_view kArchiveFallbackName = "Archive";

void log_stage(std::string_view stage, std::string_view detail) { log_outlook_stage(stage, "-", detail); }

Task<Status> move_to_named_folder(const std::string& token, const std::string& id, const std::string& name) {
  auto folder = co_await ensure_folder(token, name);
  if (!folder) co_return fail(folder.error());
  co_return co_await move_message(token, id, *folder);
}

// Whether Graph no longer has the message: asked after a change failed, since a 404 of a
// move may also mean its destination is missing.
// A look after a failed change, never a wait: while the account is held (a provider's
// "slow down") or refused, it answers "not known gone" at once instead of waiting the hold out
// a second time.
Task<bool> message_missing(const std::string& token, const std::string& id) {
  HttpClient client;
  auto req = detail::graph_request("GET", fmt::format("{}/messages/{}?$select=id", graph_base(), percent_encode(id)), token);
  req.retry_until = std::chrono::steady_clock::now();
  auto resp = co_await detail::send(client, std::move(req));
  co_return resp && resp->status == 404;
}

}  // namespace

Task<Status> add_category(std::string token, std::string message_id, std::string category) {
  std::string detail = fmt::format("message_id={} category={}", message_id, category);
  log_stage("add_category.start", detail);
  HttpClient client;
  auto read = co_await detail::send(
      client,
      detail::graph_request("GET", fmt::format("{}/messages/{}?$select=categories", graph_base(), percent_encode(message_id)), token));
  if (!read) co_return failf("Fetch categories: {}", read.error());
  if (!read->ok()) co_return failf("Fetch categories {}: {}", read->status_line(), read->body);
  auto obj = detail::read_json_object(read->body);
  auto categories =
      obj ? detail::read_opt_string_list(*obj, "categories") : Result<std::vector<std::string>>(fail(obj.error()));
  if (!categories) co_return failf("Parse categories: {}: {}", categories.error(), read->body);

  if (std::find(categories->begin(), categories->end(), category) == categories->end()) categories->push_back(category);
  Json body = Json::object();
  body["categories"] = *categories;
  auto patch = co_await detail::send(
      client,
      detail::graph_json_request("PATCH", fmt::format("{}/messages/{}", graph_base(), percent_encode(message_id)), token, body));
  if (!patch) co_return failf("Add category request: {}", patch.error());
  if (!patch->ok()) co_return failf("Add category {}: {}", patch->status_line(), patch->body);
  log_stage("add_category.done", detail);
  co_return Status{};
}

Status check_message_id(std::string_view message_id) {
  if (message_id.find('@') != std::string_view::npos) return {};
  bool plain = !message_id.empty() && std::all_of(message_id.begin(), message_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '=' || c == '+' || c == '/';
  });
  if (!plain) return fail("Invalid Outlook message id");
  return {};
}

namespace {

Task<Status> change_message(const std::string& token, const std::string& id, const std::string& action,
                            const std::optional<std::string>& target, bool mark_read_first) {
  if (mark_read_first) {
    if (auto ok = co_await mark_read(token, id); !ok) co_return ok;
  }

  std::string detail = fmt::format("message_id={}", id);
  if (action == "trash") {
    log_stage("trash.start", detail);
    auto moved = co_await move_message(token, id, std::string(kTrashFolder));
    if (!moved) co_return moved;
    log_stage("trash.done", detail);
  } else if (action == "archive") {
    log_stage("archive.start", detail);
    auto moved = co_await move_message(token, id, std::string(kArchiveFolder));
    if (!moved) {
      // Mailboxes without the well-known archive folder get a top-level "Archive" folder.
      moved = co_await move_to_named_folder(token, id, std::string(kArchiveFallbackName));
      if (!moved) co_return moved;
    }
    log_stage("archive.done", detail);
  } else if (action == "quarantine" || action == "move_to_folder") {
    if (!target) co_return fail("No destination folder specified");
    auto moved = co_await move_to_named_folder(token, id, *target);
    if (!moved) co_return moved;
  } else if (action == "label") {
    if (target) {
      auto added = co_await add_category(token, id, *target);
      if (!added) co_return added;
    }
  }
  co_return Status{};
}

}  // namespace

Task<mail::ActionStatus> apply_action(AppHandle app, Account account, std::optional<std::string> message_id,
                                      std::string action, std::optional<std::string> target, bool mark_read_first,
                                      std::function<void(const std::string&)> on_token) {
  if (!message_id) co_return mail::action_failed("Missing Outlook message id");
  if (auto valid = check_message_id(*message_id); !valid) co_return mail::action_failed(valid.error());
  // As on Gmail: a category needs a name (checked before anything is changed).
  if (action == "label" && target && mail::trim_unicode(*target).empty())
    co_return mail::action_failed("Label name must not be empty");
  auto token = co_await get_valid_token(app, account);
  if (!token) co_return mail::action_failed(token.error());
  if (on_token) on_token(*token);

  std::string id = *message_id;
  if (id.find('@') != std::string::npos) {
    auto resolved = co_await resolve_message_id(*token, id);
    if (!resolved) co_return mail::action_failed(resolved.error());
    if (!*resolved) co_return mail::action_failed(fmt::format("Message not found in Outlook: {}", *message_id), true);
    id = **resolved;
  }

  auto changed = co_await change_message(*token, id, action, target, mark_read_first);
  if (!changed) {
    auto looking = message_missing(*token, id);
    const bool gone = co_await std::move(looking);
    co_return mail::action_failed(changed.error(), gone);
  }
  co_return mail::ActionStatus{};
}

// In rounds (list_round) of up to one page: memory stays one round however much the sender
// sent, each round listed again from the start. A message listed again after it was moved is
// a listing that would never end. A refused move stays in the inbox and is listed again: it is
// not tried twice, and the pass ends once a round holds nothing else (it could not get past its
// refusals without following a link).
Task<Result<std::uint32_t>> trash_from_sender(std::string token, std::string sender) {
  std::string filter = encode_filter(fmt::format("from/emailAddress/address eq {}", filter_literal(sender)));
  std::string url = fmt::format("{}/mailFolders/Inbox/messages?$select=id&$top=500&$filter={}", graph_base(), filter);
  HttpClient client;
  const detail::PageTexts texts{"List from sender", "Parse list"};

  std::uint32_t moved = 0;
  std::size_t listed = 0, pages = 0;
  std::optional<std::string> first_refusal;
  std::unordered_set<std::string> previous, refused;  // refused: at most a round's worth
  for (;;) {
    auto round = co_await detail::list_round(client, token, url, texts, 500, pages, listed);
    if (!round) co_return fail(round.error());
    for (const auto& id : round->ids)
      if (previous.contains(id))
        co_return failf("{}: the listing did not end: {} is listed again after it was trashed", texts.send_prefix, id);
    pages += round->pages;
    previous.clear();
    std::size_t tried = 0;
    for (const auto& id : round->ids) {
      if (refused.contains(id)) continue;
      ++tried;
      auto done = co_await move_message(token, id, std::string(kTrashFolder));
      if (done) {
        ++moved;
        previous.insert(id);
        continue;
      }
      log_stage("trash_from_sender.move_failed", fmt::format("message_id={} error={}", id, done.error()));
      refused.insert(id);
      if (!first_refusal) first_refusal = done.error();
    }
    listed += tried;
    if (round->last || tried == 0 || refused.size() >= 500) break;
  }
  // The rest were tried all the same; what stayed in the inbox makes the pass a failure.
  if (!refused.empty())
    co_return failf("Trash from sender: {} of {} messages were not moved: {}", refused.size(), listed,
                    *first_refusal);
  co_return moved;
}

}  // namespace tovrand::outlook
