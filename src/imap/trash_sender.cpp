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

// The run after login. `use`, when given, is the held connection's: a command that lost its
// connection is sent again once on a new one only where repeating it changes nothing (the
// searches, the fetch, CREATE, CAPABILITY, the \Deleted STORE, the expunges). A MOVE
// without an answer is looked at again: what has left INBOX moved, only the rest is moved.
// A COPY without an answer may have been made and fails as it always has.
Result<std::uint32_t> trash_run(ImapSession& plain, HeldUse* use, std::string_view email, std::string_view provider,
                                std::string_view sender) {
  auto session = [&]() -> ImapSession& { return use ? use->session() : plain; };
  auto again = [&] { return use && use->lost() && use->reopen(); };
  MailboxStatus inbox;
  if (use) {
    auto st = use->select("INBOX");
    if (!st && !again()) return failf("SELECT: {}", st.error().debug());
    if (st) inbox = *st;
    else if (use->held().inbox) inbox = *use->held().inbox;
  } else if (auto st = session().select(*quoted_mailbox("INBOX")); !st) {
    return failf("SELECT: {}", st.error().debug());
  } else {
    inbox = *st;
  }
  if (auto err = control_character_error("sender address", sender)) return fail(*err);

  const std::string label = "UID SEARCH FROM";
  auto search = [&] {
    return guarded<std::vector<std::uint32_t>>(label, [&]() -> Result<std::vector<std::uint32_t>> {
      auto quoted = quote_string(sender);
      if (!quoted) return failf("{} failed: {}", label, quoted.error().debug());
      auto r = session().uid_search(fmt::format("FROM {}", *quoted));
      if (!r) return failf("{} failed: {}", label, r.error().debug());
      return std::move(*r);
    });
  };
  auto hits = search();
  if (!hits && again()) hits = search();
  if (!hits) return fail(hits.error());
  if (hits->empty()) return 0u;
  std::string wanted = mail::bare_address(sender).value_or(mail::to_lower_unicode(sender));
  auto uids = exact_sender_uids(session(), *hits, wanted);
  if (!uids && again()) uids = exact_sender_uids(session(), *hits, wanted);
  if (!uids) return fail(uids.error());
  if (uids->empty()) return 0u;

  const std::string dest = trash_mailbox(provider);
  auto encoded = quote_mailbox_name(dest);
  if (!encoded) return fail(encoded.error());
  if (!session().create(*encoded) && again()) (void)session().create(*encoded);
  auto read_caps = [&]() -> std::optional<Capabilities> {
    if (use && use->held().caps) return use->held().caps;
    auto caps = session().capability();
    if (!caps && again()) caps = session().capability();
    // A failed CAPABILITY only means that nothing is offered.
    if (!caps) return std::nullopt;
    if (use) use->held().caps = *caps;
    return *caps;
  };
  auto caps = read_caps();
  const bool move = caps && supports_move(*caps);
  if (!use) caps = read_caps();  // a connection of its own asks for each capability
  const bool uidplus = caps && supports_uidplus(*caps);

  auto repeatable = [&](auto&& command) {
    auto r = command();
    if (!r && again()) r = command();
    return r;
  };
  // On the copy road the COPYs an earlier run noted and did not finish are settled first;
  // a message whose note cannot be checked yet is left where it is and named in the error.
  // Each COPY is noted beforehand with the destination's UIDNEXT, read once.
  std::map<std::uint32_t, std::string> held_back;
  std::optional<std::uint32_t> dest_uid_next;
  if (!move) {
    auto settled = settle_pending_copies(session(), email, inbox, uidplus);
    if (!settled) return fail(settled.error());
    std::vector<std::uint32_t> left;
    for (auto u : *uids) {
      if (settled->landed.contains(u)) continue;
      if (auto h = settled->unsettled.find(u); h != settled->unsettled.end()) {
        held_back.insert(*h);
        continue;
      }
      left.push_back(u);
    }
    *uids = std::move(left);
    if (uids->empty() && held_back.empty()) return 0u;
  }
  const std::string deleted = deleted_after_copy(keeps_keywords(inbox));
  bool expunge_owed = false;
  std::vector<CopyJournal> owed_notes;  // noted COPYs whose expunge is still to come
  for (const auto& whole : uid_chunks(*uids)) {
    std::vector<std::uint32_t> chunk = whole;
    std::string set = join_id_set(chunk);
    if (move) {
      auto moved = session().uid_move(set, *encoded);
      if (moved) continue;
      if (again()) {
        // Only this chunk's UIDs count, whatever else the server answers.
        auto still = look_up(session(), chunk, false);
        if (!still) return failf("UID MOVE to {}: {}", dest, still.error().debug());
        if (still->present.empty()) continue;
        chunk = std::move(still->present);
        set = join_id_set(chunk);
        if (session().uid_move(set, *encoded)) continue;
      }
    }
    if (!dest_uid_next) {
      auto n = read_dest_uid_next(session(), *encoded);
      if (!n) return fail(n.error());
      dest_uid_next = *n;
    }
    CopyJournal note{inbox.uid_validity.value_or(0), dest, chunk, *dest_uid_next, "trash"};
    if (auto w = add_pending_copy(email, note); !w) return fail(w.error());
    auto answers = session().pipeline({fmt::format("UID COPY {} {}", set, *encoded)});
    if (!answers.front()) {
      // A refused COPY made nothing; one without an answer stays noted for the next use.
      if (session().is_open()) drop_pending_copy(email, note);
      return failf("UID COPY to {}: {}", dest, answers.front().error().debug());
    }
    // UIDVALIDITY announced with the answer: these UIDs name nothing any more.
    if (auto news = session().take_announced(); news.uid_validity && news.uid_validity != inbox.uid_validity)
      return fail("Could not locate message in mailbox: the mailbox's UIDVALIDITY changed");
    dest_uid_next.reset();
    if (auto cu = parse_copyuid(answers.front()->done_text)) {
      std::uint32_t top = 0;
      for (auto [src, dst] : cu->pairs) top = std::max(top, dst);
      if (top > 0 && top < 0xffffffffu) dest_uid_next = top + 1;
      // Only what the answer names was copied (the others have left INBOX since the search).
      std::vector<std::uint32_t> landed;
      for (auto [src, dst] : cu->pairs)
        if (std::binary_search(chunk.begin(), chunk.end(), src)) landed.push_back(src);
      std::sort(landed.begin(), landed.end());
      chunk = std::move(landed);
      if (chunk.empty()) {
        drop_pending_copy(email, note);
        continue;
      }
      set = join_id_set(chunk);
    }
    if (auto r = repeatable([&] { return session().uid_store(set, deleted); }); !r)
      return failf("UID STORE deleted: {}", r.error().debug());
    if (uidplus) {
      if (auto r = repeatable([&] { return session().uid_expunge(set); }); !r)
        return failf("UID EXPUNGE: {}", r.error().debug());
      drop_pending_copy(email, note);
    } else {
      expunge_owed = true;
      owed_notes.push_back(note);
    }
  }
  if (expunge_owed) {
    auto r = repeatable([&] { return expunge_if_only_ours(session(), *uids); });
    if (!r) return failf("EXPUNGE: {}", r.error().debug());
    // Left flagged (another client's \Deleted messages would go too): the notes stay, and a
    // later use finds the copies and expunges then.
    if (r->kind == ExpungeOutcome::Kind::Expunged)
      for (const auto& note : owed_notes) drop_pending_copy(email, note);
    if (r->kind != ExpungeOutcome::Kind::Expunged)
      log_stage("trash_sender.expunge.skipped", std::nullopt, email,
                r->kind == ExpungeOutcome::Kind::LeftFlagged
                    ? fmt::format("other_deleted={}", r->others.size())
                    : fmt::format("error={}", r->check_error->debug()));
  }
  if (!held_back.empty())
    return failf("{} of the sender's messages were left in INBOX: {}", held_back.size(), held_back.begin()->second);
  return static_cast<std::uint32_t>(uids->size());
}

}  // namespace

Result<std::uint32_t> trash_from_sender(std::string_view email, std::string_view password, std::string_view provider,
                                        std::string_view sender) {
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  return trash_run(conn->session, nullptr, email, provider, sender);
}

Result<std::uint32_t> trash_from_sender(HeldConnection& held, std::string_view email, std::string_view password,
                                        std::string_view provider, std::string_view sender) {
  HeldUse use(held, std::string(email), std::string(password));
  if (auto opened = use.open(); !opened) return fail(opened.error());
  return trash_run(held.conn.session, &use, email, provider, sender);
}

}  // namespace tovrand::imap
