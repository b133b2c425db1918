// Small Graph requests on one message or one folder: moves, read flags, folders by
// display name and the Message-ID lookup.
#include "mail/mail.hpp"
#include "outlook/graph_json.hpp"
#include "outlook/graph_request.hpp"
#include "outlook/outlook.hpp"
#include "util/app_log.hpp"
#include "util/url.hpp"

namespace tovrand::outlook {

namespace {

struct FolderEntry {
  std::string id;
  std::string display_name;
};

// Both members are required, so a folder without a display name is an error and not an entry that
// silently fails to match.
Result<FolderEntry> read_folder_entry(const Json& obj) {
  auto id = json_string(obj, "id");
  if (!id) return fail(id.error());
  auto name = json_string(obj, "displayName");
  if (!name) return fail(name.error());
  return FolderEntry{std::move(*id), std::move(*name)};
}

}  // namespace

// The destination is a folder id, as ensure_folder returns it, or one of Graph's well-known names
// such as "deleteditems". The texts are taken by value because a coroutine keeps its own copies of
// such parameters across each suspension, whatever the caller does with its strings. The answer's
// body is not read on success, so a caller learns only that the move was accepted.
Task<Status> move_message(std::string token, std::string message_id, std::string destination) {
  HttpClient client;
  Json body = Json::object();
  body["destinationId"] = destination;
  auto resp = co_await detail::send(
      client,
      detail::graph_json_request("POST", fmt::format("{}/messages/{}/move", graph_base(), percent_encode(message_id)), token, body));
  if (!resp) co_return failf("Move request: {}", resp.error());
  if (resp->ok()) co_return Status{};
  co_return failf("Move failed ({}) {}: {}", destination, resp->status_line(), resp->body);
}

// The PATCH names only isRead, which leaves the message's other properties as they are.
// change_message runs this before the move, so a failure here means that nothing has been moved
// yet.
Task<Status> mark_read(std::string token, std::string message_id) {
  std::string detail = fmt::format("message_id={}", message_id);
  log_outlook_stage("mark_read.start", "-", detail);
  HttpClient client;
  Json body = Json::object();
  body["isRead"] = true;
  auto resp = co_await detail::send(
      client,
      detail::graph_json_request("PATCH", fmt::format("{}/messages/{}", graph_base(), percent_encode(message_id)), token, body));
  if (!resp) co_return failf("Mark read request: {}", resp.error());
  if (!resp->ok()) co_return failf("Mark read {}: {}", resp->status_line(), resp->body);
  log_outlook_stage("mark_read.done", "-", detail);
  co_return Status{};
}

// Gives the id of the first listed folder whose name equals display_name exactly, case included,
// and creates one only after the listing ended without a match. The listing and the creation both
// work on /mailFolders, the top level of the mailbox.
Task<Result<std::string>> ensure_folder(std::string token, std::string display_name) {
  HttpClient client;
  const detail::PageTexts texts{"List folders", "Parse folders"};
  // Every page is read: a folder listed beyond the first page must be found, not created twice.
  std::optional<std::string> found;
  // The callback holds `found` and `display_name` by reference; both live in this coroutine's
  // frame, which outlasts the awaited walk.
  const std::function<Result<bool>(const std::vector<Json>&)> look =
      [&](const std::vector<Json>& values) -> Result<bool> {
    // The whole page is read before names are compared, so one malformed entry fails the call even
    // when the wanted folder stands before it.
    std::vector<FolderEntry> entries;
    for (const auto& v : values) {
      auto entry = read_folder_entry(v);
      if (!entry) return failf("Parse folders: {}", entry.error());
      entries.push_back(std::move(*entry));
    }
    for (auto& entry : entries) {
      if (entry.display_name != display_name) continue;
      found = std::move(entry.id);
      // False tells walk_pages to stop, so no page after the match is fetched.
      return false;
    }
    return true;
  };
  auto walked = co_await detail::walk_pages(
      client, token, fmt::format("{}/mailFolders?$select=id,displayName", graph_base()), texts, look);
  // A failed listing has to end here: going on to the POST would treat "could not look" as "not
  // there" and might create a second folder.
  if (!walked) co_return fail(walked.error());
  if (found) co_return std::move(*found);

  Json body = Json::object();
  body["displayName"] = display_name;
  auto resp = co_await detail::send(
      client, detail::graph_json_request("POST", fmt::format("{}/mailFolders", graph_base()), token, body));
  if (!resp) co_return failf("Create folder: {}", resp.error());
  // Graph's error answers carry no top-level `id`, so a refused creation also comes out as the
  // parse error, which quotes the body.
  auto obj = detail::read_json_object(resp->body);
  Result<FolderEntry> created = obj ? read_folder_entry(*obj) : Result<FolderEntry>(fail(obj.error()));
  if (!created) co_return failf("Parse created folder: {}: {}", created.error(), resp->body);
  co_return std::move(created->id);
}

// An empty optional is a successful answer meaning that no message matched. apply_action reports
// that case as a message that is gone, so failures of the lookup itself must stay errors.
Task<Result<std::optional<std::string>>> resolve_message_id(std::string token, std::string message_id) {
  if (auto ok = mail::normalize_message_id(message_id); !ok) co_return fail(ok.error());
  std::string filter = detail::internet_message_id_filter(message_id);
  HttpClient client;
  auto resp = co_await detail::send(
      client, detail::graph_request(
                  "GET", fmt::format("{}/messages?$filter={}&$select=id&$top=1", graph_base(), filter), token));
  if (!resp) co_return failf("Resolve internetMessageId request: {}", resp.error());
  if (!resp->ok()) co_return failf("Resolve internetMessageId {}: {}", resp->status_line(), resp->body);
  auto obj = detail::read_json_object(resp->body);
  // The list is required: an answer without `value` must not pass for an empty result, which would
  // read as "no such message".
  auto values = obj ? detail::read_object_list(*obj, "value", true) : Result<std::vector<Json>>(fail(obj.error()));
  if (!values) co_return failf("Parse internetMessageId resp: {}: {}", values.error(), resp->body);
  std::optional<std::string> found;
  for (const auto& v : *values) {
    auto id = json_string(v, "id");
    if (!id) co_return failf("Parse internetMessageId resp: {}: {}", id.error(), resp->body);
    // Each entry must have an id, but only the first is kept, in line with the $top=1 of the
    // request.
    if (!found) found = std::move(*id);
  }
  co_return found;
}

}  // namespace tovrand::outlook
