// Gmail labels: a label name turned into the account's label id, created when missing.
#include "gmail/gmail.hpp"
#include "gmail/internal.hpp"

namespace tovrand::gmail {

namespace {

// Resolves a label name to its id in the account, creating the label when the listing has no
// match. The listing is parsed into id and name pairs and searched in order; only when that finds
// nothing is a create request sent, whose answer goes through the same label reader. A failed
// listing therefore ends the call before anything is created.
struct LabelEntry {
  std::string id;
  std::string name;
};

Result<LabelEntry> read_label(const Json& obj) {
  auto id = json_string(obj, "id");
  if (!id) return std::unexpected(id.error());
  auto name = json_string(obj, "name");
  if (!name) return std::unexpected(name.error());
  return LabelEntry{std::move(*id), std::move(*name)};
}

// One entry without a readable id or name fails the whole list, so a label cannot be silently
// skipped and then taken for missing. An absent or null list gives no entries.
Result<std::vector<LabelEntry>> parse_labels(std::string_view body) {
  auto obj = detail::parse_object(body);
  if (!obj) return std::unexpected(obj.error());
  auto entries = detail::object_list(*obj, "labels");
  if (!entries) return std::unexpected(entries.error());
  std::vector<LabelEntry> out;
  for (const auto& e : *entries) {
    auto label = read_label(e);
    if (!label) return std::unexpected(label.error());
    out.push_back(std::move(*label));
  }
  return out;
}

}  // namespace

Task<Result<std::string>> ensure_label(std::string access_token, std::string name) {
  using namespace detail;
  // Trimming serves this check only; the name is compared and sent with its outer spaces intact.
  if (mail::trim_unicode(name).empty()) co_return fail("Label name must not be empty");

  auto listed = co_await send(bearer_request("GET", api_url("/labels"), access_token));
  if (!listed) co_return failf("List labels: {}", listed.error());
  // A refused listing must not read as "no labels": that would create a duplicate label.
  if (!listed->ok()) co_return fail(listing_status_error("List labels", *listed));
  auto labels = parse_labels(listed->body);
  if (!labels) co_return failf("Parse labels: {}: {}", labels.error(), listed->body);
  // The comparison is exact, including case: "work" does not match an existing "Work" and leads to
  // a create request.
  for (const auto& l : *labels)
    if (l.name == name) co_return l.id;

  Json body = Json::object();
  body["name"] = name;
  auto created = co_await send(json_request("POST", api_url("/labels"), access_token, body));
  if (!created) co_return failf("Create label: {}", created.error());
  auto obj = parse_object(created->body);
  Result<LabelEntry> label = obj ? read_label(*obj) : std::unexpected(obj.error());
  if (!label) co_return failf("Parse created label: {}: {}", label.error(), created->body);
  co_return std::move(label->id);
}

}  // namespace tovrand::gmail
