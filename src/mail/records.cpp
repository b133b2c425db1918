// The message records: their JSON forms and the per-provider builders.
#include <algorithm>

#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

// ---- JSON ------------------------------------------------------------------------------

namespace {

// Leaves the key out when there is no value. An optional that holds an empty string still counts
// as a value and is written.
template <class T>
void put_omitted(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Writes the key in both cases, so a reader finds either the value or an explicit null.
template <class T>
void put_null(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
  else j[key] = nullptr;
}

}  // namespace

std::string_view to_string(DeliveryKind k) {
  switch (k) {
    case DeliveryKind::List: return "list";
    case DeliveryKind::Group: return "group";
    case DeliveryKind::Direct: return "direct";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  // The switch has no default label, which lets a compiler warn when a new kind is not handled.
  return "direct";
}

std::string_view to_string(AccountStatus s) {
  switch (s) {
    case AccountStatus::Connecting: return "connecting";
    case AccountStatus::Connected: return "connected";
    case AccountStatus::Error: return "error";
    case AccountStatus::NeedsReauth: return "needs_reauth";
  }
  return "error";
}

// messageId and listId are present even when unset, as null, while the other optional fields
// disappear. The record's internal_date_ms and list_post are not written here, so setting them
// does not change this JSON.
Json to_json(const InboxMessage& m) {
  Json j = Json::object();
  j["accountId"] = m.account_id;
  j["seq"] = m.seq;
  put_omitted(j, "uid", m.uid);
  put_null(j, "messageId", m.message_id);
  put_omitted(j, "threadId", m.thread_id);
  j["isRead"] = m.is_read;
  j["from"] = m.from;
  put_omitted(j, "sender", m.sender);
  j["to"] = m.to;
  put_omitted(j, "cc", m.cc);
  j["subject"] = m.subject;
  j["body"] = m.body;
  j["unsubscribeLinks"] = m.unsubscribe_links;
  put_omitted(j, "oneClickUnsubscribeUrl", m.one_click_unsubscribe_url);
  put_null(j, "listId", m.list_id);
  put_omitted(j, "inReplyTo", m.in_reply_to);
  put_omitted(j, "references", m.references);
  j["subscriptionScore"] = m.subscription_score;
  j["autoSubmitted"] = m.auto_submitted;
  j["bulk"] = m.bulk;
  put_omitted(j, "inboundAuthenticated", m.inbound_authenticated);
  put_omitted(j, "uidValidity", m.uid_validity);
  return j;
}

// Differs from the InboxMessage form in ways a reader of both must allow for: messageId and listId
// are left out rather than null, internalDateMs is included, and there is no isRead or
// subscriptionScore.
Json to_json(const InboundMessage& m) {
  Json j = Json::object();
  j["accountId"] = m.account_id;
  j["seq"] = m.seq;
  put_omitted(j, "uid", m.uid);
  put_omitted(j, "uidValidity", m.uid_validity);
  put_omitted(j, "internalDateMs", m.internal_date_ms);
  j["from"] = m.from;
  put_omitted(j, "sender", m.sender);
  j["subject"] = m.subject;
  j["to"] = m.to;
  put_omitted(j, "cc", m.cc);
  j["body"] = m.body;
  put_omitted(j, "messageId", m.message_id);
  put_omitted(j, "threadId", m.thread_id);
  // An empty list drops the key here, whereas the InboxMessage form writes an empty array.
  if (!m.unsubscribe_links.empty()) j["unsubscribeLinks"] = m.unsubscribe_links;
  put_omitted(j, "oneClickUnsubscribeUrl", m.one_click_unsubscribe_url);
  put_omitted(j, "listId", m.list_id);
  put_omitted(j, "inReplyTo", m.in_reply_to);
  put_omitted(j, "references", m.references);
  j["autoSubmitted"] = m.auto_submitted;
  j["bulk"] = m.bulk;
  put_omitted(j, "inboundAuthenticated", m.inbound_authenticated);
  return j;
}

Json to_json(const SenderSummary& s) {
  Json j = Json::object();
  j["email"] = s.email;
  j["name"] = s.name;
  j["domain"] = s.domain;
  j["sampleSubject"] = s.sample_subject;
  j["sampleFrom"] = s.sample_from;
  j["sampleTo"] = s.sample_to;
  j["count"] = s.count;
  j["unsubscribeLinks"] = s.unsubscribe_links;
  j["deliveryKind"] = to_string(s.delivery_kind);
  j["isListSubscription"] = s.is_list_subscription;
  put_omitted(j, "listId", s.list_id);
  return j;
}

Json to_json(const AccountStatusEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["status"] = to_string(e.status);
  put_null(j, "message", e.message);
  return j;
}

// Takes the record by value so its strings and lists can be moved out; a caller that still needs
// its own copy passes an lvalue. The read flag, the score and list_post have no counterpart in the
// result and are lost.
InboundMessage to_inbound_message(InboxMessage m, std::optional<std::uint32_t> uid_validity) {
  InboundMessage out;
  out.account_id = std::move(m.account_id);
  out.seq = m.seq;
  out.uid = m.uid;
  // Comes from the argument; a uid_validity already stored in the record is ignored.
  out.uid_validity = uid_validity;
  out.internal_date_ms = m.internal_date_ms;
  out.from = std::move(m.from);
  out.sender = std::move(m.sender);
  out.subject = std::move(m.subject);
  out.to = std::move(m.to);
  out.cc = std::move(m.cc);
  out.body = std::move(m.body);
  out.message_id = std::move(m.message_id);
  out.thread_id = std::move(m.thread_id);
  out.unsubscribe_links = std::move(m.unsubscribe_links);
  out.one_click_unsubscribe_url = std::move(m.one_click_unsubscribe_url);
  out.list_id = std::move(m.list_id);
  out.in_reply_to = std::move(m.in_reply_to);
  out.references = std::move(m.references);
  out.auto_submitted = m.auto_submitted;
  out.bulk = m.bulk;
  out.inbound_authenticated = m.inbound_authenticated;
  return out;
}

// ---- builders --------------------------------------------------------------------------

namespace {

// Turns an empty header value into no value, so that put_omitted drops the key instead of writing
// an empty string.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Everything but the automation flags, which iCloud reads from its header section alone.
std::optional<InboxMessage> build_fields(std::string_view account_id, const ParsedMessage& msg,
                                         const InboundAuthPolicy& policy, bool keep_empty_from = false) {
  std::string from = msg.decoded_header("from");
  // A message without a From yields no record, and the builders pass that nullopt on to their
  // callers. With keep_empty_from set, the record is built with an empty from instead.
  if (from.empty() && !keep_empty_from) return std::nullopt;
  InboxMessage m;
  m.account_id = std::string(account_id);
  std::string sender = msg.decoded_header("sender");
  if (!sender.empty() && lower(sender) != lower(from)) m.sender = std::move(sender);
  m.to = msg.decoded_header("to");
  m.cc = non_empty(msg.decoded_header("cc"));
  m.subject = msg.decoded_header("subject");
  m.in_reply_to = non_empty(msg.decoded_header("in-reply-to"));
  m.references = non_empty(msg.decoded_header("references"));
  // The text is well-formed UTF-8 already: each part below reads it as it stands.
  std::string_view text = msg.text();
  Separator sep = body_separator(text);
  // Without a separator there is no body to cut out, and m.body stays empty. The unsubscribe
  // analysis below still gets the whole text.
  if (sep.pos != std::string_view::npos)
    m.body = body_text_after(text.substr(sep.pos + sep.len)).value_or(std::string());
  UnsubscribeInfo unsub = analyze_unsubscribe(text);
  m.unsubscribe_links = std::move(unsub.links);
  m.one_click_unsubscribe_url = std::move(unsub.one_click);
  m.list_id = extract_list_id(msg);
  // Reuses the separator found above, so the score and the body split the message at the same
  // place.
  m.subscription_score = subscription_score(msg, sep);
  m.inbound_authenticated = check_inbound_authentication(msg, from, policy);
  // Moved last because the authentication check above still reads from.
  m.from = std::move(from);
  return m;
}

}  // namespace

namespace {

std::optional<InboxMessage> build_with_flags(std::string_view account_id, const ParsedMessage& msg,
                                             const InboundAuthPolicy& policy, bool keep_empty_from) {
  std::optional<InboxMessage> m = build_fields(account_id, msg, policy, keep_empty_from);
  // The flags below are written through the optional, so a missing record has to leave first.
  if (!m) return m;
  AutomationMarkers flags = detect_auto_submitted(msg);
  m->auto_submitted = flags.auto_submitted;
  m->bulk = flags.bulk;
  return m;
}

}  // namespace

// Passes false for keep_empty_from, so a message with an empty From always gives nullopt on this
// path.
std::optional<InboxMessage> build_message_common(std::string_view account_id, const ParsedMessage& msg,
                                                 const InboundAuthPolicy& policy) {
  return build_with_flags(account_id, msg, policy, false);
}

// Accepts decimal digits with surrounding white space and one leading plus: " +1700 " gives 1700.
// An empty text, a lone "+", a minus sign or any other character gives nullopt.
std::optional<std::uint64_t> parse_gmail_internal_date(std::string_view text) {
  std::string_view s = trim(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 reaches exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<InboxMessage> build_gmail_message(std::string_view account_id, std::string_view gmail_id,
                                                std::optional<std::string> thread_id,
                                                std::optional<std::string_view> internal_date,
                                                const std::optional<std::vector<std::string>>& label_ids,
                                                std::string_view raw, bool keep_empty_from) {
  ParsedMessage msg(raw);
  std::optional<InboxMessage> m = build_with_flags(account_id, msg, gmail_auth_policy(), keep_empty_from);
  if (!m) return m;
  m->seq = 0;
  // Holds the Gmail id from the argument, not the message's own Message-ID header.
  m->message_id = std::string(gmail_id);
  m->thread_id = std::move(thread_id);
  // A message is unread only if its labels contain "UNREAD"; with no label list at all it counts
  // as read.
  m->is_read = !(label_ids && std::find(label_ids->begin(), label_ids->end(), "UNREAD") != label_ids->end());
  // A date that does not parse leaves the field unset and does not reject the message.
  if (internal_date) m->internal_date_ms = parse_gmail_internal_date(*internal_date);
  return m;
}

std::optional<InboxMessage> build_outlook_message(std::string_view raw, std::string_view graph_id, bool is_read,
                                                  std::optional<std::uint64_t> internal_date_ms,
                                                  std::string_view account_id) {
  ParsedMessage msg(raw);
  std::optional<InboxMessage> m = build_message_common(account_id, msg, outlook_auth_policy());
  if (!m) return m;
  m->seq = 0;
  // As with Gmail, the provider's id takes this field, not the Message-ID header.
  m->message_id = std::string(graph_id);
  m->is_read = is_read;
  m->internal_date_ms = internal_date_ms;
  return m;
}

// Joins the two fetched sections into one text for the parser. Nothing is inserted between them,
// so the blank line that ends the headers has to come from the sections themselves.
std::optional<InboxMessage> build_icloud_message(std::string_view account_id, const ImapFetchedMessage& f) {
  std::string raw;
  raw.reserve(f.header_section.size() + f.body_section.size());
  raw.append(f.header_section);
  raw.append(f.body_section);
  ParsedMessage msg(raw);
  // Calls build_fields directly rather than build_with_flags, because the flags are taken from a
  // different input below.
  std::optional<InboxMessage> m = build_fields(account_id, msg, icloud_auth_policy());
  if (!m) return m;
  AutomationMarkers flags = detect_auto_submitted(f.header_section);
  m->auto_submitted = flags.auto_submitted;
  m->bulk = flags.bulk;
  m->seq = f.seq;
  m->uid = f.uid;
  m->is_read = f.seen;
  m->internal_date_ms = f.internal_date_ms;
  // Here the field is the real Message-ID header, and it stays unset when that header is empty.
  m->message_id = non_empty(msg.decoded_header("message-id"));
  // Of the builders here, only this one fills list_post. SenderGroups::add uses it, through
  // scan_message_from_record, to group a message as a list when it has no usable list ID.
  m->list_post = non_empty(msg.decoded_header("list-post"));
  return m;
}

}  // namespace tovrand::mail
