// Grouping of the subscription scan: one SenderSummary per list, group address or sender.
#include <algorithm>

#include <fmt/format.h>

#include "mail/internal.hpp"

namespace tovrand::mail {

using namespace detail;

namespace {

// The display name a From shows: the phrase before its angle-bracketed address, else its
// comment. A From that is only an address has none (the local part is not a name here: a
// summary of "a@x.com" shows the address alone and an empty name).
std::string shown_name(std::string_view from) {
  MailboxParts parts = mailbox_parts(from);
  return !parts.phrase.empty() ? std::move(parts.phrase) : std::move(parts.comment);
}

// The part of the key after its first "@", up to a second "@" if there is one.
std::string key_domain(std::string_view key) {
  std::size_t at = key.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = key.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

}  // namespace

std::optional<ScanMessage> scan_message_from_raw(std::string_view raw) {
  ParsedMessage msg(raw);
  ScanMessage s;
  s.from = msg.decoded_header("from");
  if (s.from.empty()) return std::nullopt;
  s.unsubscribe_links = analyze_unsubscribe(msg.text()).links;
  if (s.unsubscribe_links.empty()) return std::nullopt;
  s.to = msg.decoded_header("to");
  s.subject = msg.decoded_header("subject");
  s.list_id = extract_list_id(msg.text());
  std::string post = msg.decoded_header("list-post");
  if (!post.empty()) s.list_post = std::move(post);
  return s;
}

ScanMessage scan_message_from_record(const InboxMessage& m) {
  return ScanMessage{m.from, m.to, m.subject, m.unsubscribe_links, m.list_id, m.list_post};
}

SenderGroups::SenderGroups(std::string_view account_email, ScanListIdForm list_id_form)
    : own_(to_lower_unicode(account_email)), form_(list_id_form) {}

bool SenderGroups::add(const ScanMessage& m) {
  std::string key, name;
  DeliveryKind kind;
  std::optional<std::string> list_id;
  if (m.list_id) {
    std::string lid = lower(trim(*m.list_id));
    if (!lid.empty()) list_id = std::move(lid);
  }
  std::optional<std::string> list_addr = m.list_post ? parse_mailto(*m.list_post) : std::nullopt;
  if (list_id) {
    key = *list_id;
    name = shown_name(m.from);
    if (name.empty()) name = key;
    kind = DeliveryKind::List;
  } else if (list_addr) {
    key = *list_addr;
    name = key;
    kind = DeliveryKind::List;
  } else {
    std::optional<std::string> other;
    for (std::string& a : split_address_list(m.to)) {
      if (a != own_) {
        other = std::move(a);
        break;
      }
    }
    if (other) {
      key = *other;
      name = key;
      kind = DeliveryKind::Group;
    } else {
      std::optional<std::string> addr = bare_address(m.from);
      if (!addr) return false;
      key = std::move(*addr);
      name = shown_name(m.from);
      kind = DeliveryKind::Direct;
    }
  }
  if (auto it = index_.find(key); it != index_.end()) {
    ++groups_[it->second].count;
    return true;
  }
  SenderSummary s;
  s.email = key;
  s.domain = key_domain(key);
  s.name = std::move(name);
  s.sample_subject = m.subject;
  std::string from_addr = bare_address(m.from).value_or(std::string());
  std::string from_name = shown_name(m.from);
  s.sample_from = (!from_name.empty() && from_name != from_addr) ? fmt::format("{} <{}>", from_name, from_addr)
                                                                  : from_addr;
  std::vector<std::string> to_addrs = split_address_list(m.to);
  s.sample_to = to_addrs.empty() ? key : to_addrs.front();
  s.count = 1;
  s.unsubscribe_links = m.unsubscribe_links;
  s.delivery_kind = kind;
  s.is_list_subscription = kind == DeliveryKind::List;
  if (m.list_id) s.list_id = form_ == ScanListIdForm::Lowercased ? list_id : m.list_id;
  index_.emplace(std::move(key), groups_.size());
  groups_.push_back(std::move(s));
  return true;
}

std::vector<SenderSummary> SenderGroups::take_sorted() {
  std::vector<SenderSummary> out = std::move(groups_);
  groups_.clear();
  index_.clear();
  std::stable_sort(out.begin(), out.end(),
                   [](const SenderSummary& a, const SenderSummary& b) { return a.count > b.count; });
  return out;
}

}  // namespace tovrand::mail
