// Trash by sender: every INBOX message from exactly one address moves to the trash mailbox.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

// SEARCH FROM matches substrings ("news@x.com" also finds "othernews@x.com"): keep only the
// UIDs whose From address is the sender itself.
Result<std::vector<std::uint32_t>> exact_sender_uids(ImapSession& session, const std::vector<std::uint32_t>& hits,
                                                     const std::string& sender) {
  std::vector<std::uint32_t> out;
  for (const auto& chunk : uid_chunks(hits)) {
    auto fetched = fetch_by_uid(session, join_id_set(chunk), "(UID BODY.PEEK[HEADER.FIELDS (FROM)])");
    if (!fetched) return fail(fetched.error());
    for (const auto& r : *fetched) {
      if (!r.uid || r.sections.empty()) continue;
      auto from = mail::decode_header_text(mail::header_value(r.sections.front().data, "from"));
      if (mail::bare_address(from) == sender) out.push_back(*r.uid);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::uint32_t> trash_from_sender(std::string_view email, std::string_view password, std::string_view provider,
                                        std::string_view sender) {
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  ImapSession& session = conn->session;
  if (auto st = session.select(*quoted_mailbox("INBOX")); !st) return failf("SELECT: {}", st.error().debug());
  if (auto err = control_character_error("sender address", sender)) return fail(*err);

  const std::string label = "UID SEARCH FROM";
  auto hits = guarded<std::vector<std::uint32_t>>(label, [&]() -> Result<std::vector<std::uint32_t>> {
    auto quoted = quote_string(sender);
    if (!quoted) return failf("{} failed: {}", label, quoted.error().debug());
    auto r = session.uid_search(fmt::format("FROM {}", *quoted));
    if (!r) return failf("{} failed: {}", label, r.error().debug());
    return std::move(*r);
  });
  if (!hits) return fail(hits.error());
  if (hits->empty()) return 0u;
  std::string wanted = mail::bare_address(sender).value_or(mail::to_lower_unicode(sender));
  auto uids = exact_sender_uids(session, *hits, wanted);
  if (!uids) return fail(uids.error());
  if (uids->empty()) return 0u;

  const std::string dest = trash_mailbox(provider);
  auto encoded = quote_mailbox_name(dest);
  if (!encoded) return fail(encoded.error());
  (void)session.create(*encoded);
  auto caps = session.capability();
  bool move = caps && supports_move(*caps);
  caps = session.capability();
  bool uidplus = caps && supports_uidplus(*caps);

  bool expunge_owed = false;
  for (const auto& chunk : uid_chunks(*uids)) {
    const std::string set = join_id_set(chunk);
    if (move && session.uid_move(set, *encoded)) continue;
    if (auto r = session.uid_copy(set, *encoded); !r) return failf("UID COPY to {}: {}", dest, r.error().debug());
    if (auto r = session.uid_store(set, "+FLAGS (\\Deleted)"); !r) return failf("UID STORE deleted: {}", r.error().debug());
    if (uidplus) {
      if (auto r = session.uid_expunge(set); !r) return failf("UID EXPUNGE: {}", r.error().debug());
    } else {
      expunge_owed = true;
    }
  }
  if (expunge_owed) {
    auto r = expunge_if_only_ours(session, *uids);
    if (!r) return failf("EXPUNGE: {}", r.error().debug());
    if (r->kind != ExpungeOutcome::Kind::Expunged)
      log_stage("trash_sender.expunge.skipped", std::nullopt, email,
                r->kind == ExpungeOutcome::Kind::LeftFlagged
                    ? fmt::format("other_deleted={}", r->others.size())
                    : fmt::format("error={}", r->check_error->debug()));
  }
  return static_cast<std::uint32_t>(uids->size());
}

}  // namespace tovrand::imap
