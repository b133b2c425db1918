// One planned mail action on one INBOX message: find the message again by a trusted UID
// that is still there or by its Message-ID, then move, copy or flag it.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"

namespace tovrand::imap {

namespace {

constexpr std::string_view kSeen = "+FLAGS (\\Seen)";
constexpr std::string_view kDeleted = "+FLAGS (\\Deleted)";

std::string opt_num(std::optional<std::uint32_t> v) {
  return debug_optional(v ? std::optional<std::uint64_t>(*v) : std::nullopt);
}

bool blank(std::string_view s) { return mail::trim_unicode(s).empty(); }

struct ActionRun {
  const ActionArgs& args;
  ImapSession& session;
  bool supports_move = false;

  void log(std::string_view stage, std::string_view detail) const {
    log_stage(stage, std::nullopt, args.email, detail);
  }

  Status store_seen(std::uint32_t uid) const {
    auto r = session.uid_store(fmt::format("{}", uid), kSeen);
    if (!r) return failf("UID STORE seen: {}", r.error().debug());
    return {};
  }

  // UID MOVE when offered (with copy and delete when it fails), else copy and delete.
  Status move_to(std::uint32_t uid, const std::string& dest) const {
    auto encoded = quote_mailbox_name(dest);
    if (!encoded) return fail(encoded.error());
    (void)session.create(*encoded);  // usually exists already
    auto caps = session.capability();
    bool has_uidplus = caps && supports_uidplus(*caps);
    const std::string id = fmt::format("{}", uid);
    auto done = [&] {
      log("action.done", fmt::format("provider={} seq={} uid={} action={} folder={} mark_as_read={}", args.provider,
                                     args.seq, uid, args.action, dest, args.mark_as_read));
    };
    if (supports_move) {
      if (args.mark_as_read) {
        if (auto r = session.uid_store(id, kSeen); !r)
          log("action.move.store_seen.failed", fmt::format("uid={} error={}", uid, r.error().debug()));
      }
      log("action.move", fmt::format("moving uid={} to folder={} supports_move={}", uid, dest, supports_move));
      auto moved = session.uid_move(id, *encoded);
      if (moved) {
        log("action.move.done", fmt::format("uid={} folder={}", uid, dest));
        done();
        return {};
      }
      log("action.move.failed",
          fmt::format("uid={} folder={} error={}; falling back to copy/delete", uid, dest, moved.error().debug()));
    }
    log("action.copy_delete", fmt::format("uid_copy uid={} to folder={} mark_as_read={}", uid, dest, args.mark_as_read));
    if (args.mark_as_read) {
      // Set before the copy so that the copy carries the flag.
      log("action.copy_delete.uid_store_seen.start", fmt::format("uid={}", uid));
      if (auto r = session.uid_store(id, kSeen); !r)
        log("action.copy_delete.uid_store_seen.failed", fmt::format("uid={} error={}", uid, r.error().debug()));
      else
        log("action.copy_delete.uid_store_seen.done", fmt::format("uid={}", uid));
    }
    log("action.copy_delete.uid_copy.start", fmt::format("uid={} folder={}", uid, dest));
    if (auto r = session.uid_copy(id, *encoded); !r) return failf("UID COPY to {}: {}", dest, r.error().debug());
    log("action.copy_delete.uid_copy.done", fmt::format("uid={} folder={}", uid, dest));
    log("action.copy_delete.uid_store_deleted.start", fmt::format("uid={}", uid));
    if (auto r = session.uid_store(id, kDeleted); !r) return failf("UID STORE: {}", r.error().debug());
    log("action.copy_delete.uid_store_deleted.done", fmt::format("uid={}", uid));
    if (has_uidplus) {
      log("action.uid_expunge.start", fmt::format("uid={}", uid));
      if (auto r = session.uid_expunge(id); !r) return failf("UID EXPUNGE: {}", r.error().debug());
      log("action.uid_expunge.done", fmt::format("uid={}", uid));
    } else {
      log("action.expunge.start", fmt::format("provider={}", args.provider));
      auto r = expunge_if_only_ours(session, {uid});
      if (!r) return failf("EXPUNGE: {}", r.error().debug());
      switch (r->kind) {
        case ExpungeOutcome::Kind::Expunged:
          log("action.expunge.done", fmt::format("provider={}", args.provider));
          break;
        case ExpungeOutcome::Kind::LeftFlagged:
          // Another client's \Deleted messages would go too: this one stays flagged.
          log("action.expunge.skipped", fmt::format("uid={} other_deleted={}", uid, r->others.size()));
          break;
        case ExpungeOutcome::Kind::CheckFailed:
          log("action.expunge.skipped", fmt::format("uid={} error={}", uid, r->check_error->debug()));
          break;
      }
    }
    done();
    return {};
  }
};

}  // namespace

UidResolution plan_uid_resolution(std::optional<std::uint32_t> supplied_validity,
                                  std::optional<std::uint32_t> mailbox_validity, std::optional<std::uint32_t> uid,
                                  bool has_message_id) {
  if (supplied_validity && mailbox_validity) {
    bool equal = *supplied_validity == *mailbox_validity;
    if (equal && uid) return UidResolution::UseSupplied;
    return has_message_id ? UidResolution::SearchByMessageId : UidResolution::Refuse;
  }
  if (uid) return has_message_id ? UidResolution::CrossCheck : UidResolution::Refuse;
  return has_message_id ? UidResolution::SearchByMessageId : UidResolution::Refuse;
}

Result<std::string> validate_search_message_id(std::string_view message_id) {
  std::string_view id = message_id;
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  if (id.empty()) return fail("Message-ID is empty");
  for (unsigned char ch : id)
    if (ch >= 0x80) return fail("Message-ID contains non-ASCII characters");
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f)
      return failf("Invalid {}: control character U+{:04X}", "message id", static_cast<unsigned>(ch));
  if (id.find_first_of("\"\\") != std::string_view::npos)
    return fail("Message-ID contains characters not allowed in an IMAP search");
  return fmt::format("\"<{}>\"", id);
}

Result<std::optional<ResolvedMessage>> search_by_message_id(ImapSession& session, std::string_view email,
                                                            std::uint32_t seq, std::string_view search_id) {
  auto found = session.uid_search(fmt::format("HEADER Message-ID {}", search_id));
  if (!found) {
    // A failed search only means the message was not located.
    log_stage("action.search_by_message_id_error", std::nullopt, email, fmt::format("error={}", found.error().debug()));
    return std::optional<ResolvedMessage>{};
  }
  Result<std::optional<ResolvedMessage>> result = std::optional<ResolvedMessage>{};
  std::string shown = "Ok(None)";
  if (found->size() >= 2) {
    result = failf(
        "Message-ID search matched {} messages instead of one; refusing to act on an ambiguous match", found->size());
    shown = fmt::format("Err({})", debug_quoted(result.error()));
  } else if (found->size() == 1) {
    result = std::optional<ResolvedMessage>(ResolvedMessage{seq, found->front()});
    shown = fmt::format("Ok(Some(({}, {})))", seq, found->front());
  }
  log_stage("action.search_by_message_id", std::nullopt, email,
            fmt::format("count={} result={}", found->size(), shown));
  return result;
}

Status apply_action(const ActionArgs& args) {
  auto log = [&](std::string_view stage, std::string_view detail) {
    log_stage(stage, std::nullopt, args.email, detail);
  };
  log("action.start",
      fmt::format("provider={} seq={} uid={} uid_validity={} action={} target_folder={} target_label={} "
                  "mark_as_read={}",
                  args.provider, args.seq, opt_num(args.uid), opt_num(args.uid_validity), args.action,
                  args.folder.value_or("-"), args.label.value_or("-"), args.mark_as_read));
  auto conn = connect(args.email, args.password);
  if (!conn) return fail(conn.error());
  ImapSession& session = conn->session;

  auto st = session.select(*quoted_mailbox("INBOX"));
  if (!st) return failf("SELECT: {}", st.error().debug());
  auto caps = session.capability();
  if (!caps) return failf("CAPABILITY: {}", caps.error().debug());
  ActionRun run{args, session, supports_move(*caps)};

  // Find the message.
  bool has_id = args.message_id && !blank(*args.message_id);
  UidResolution plan = plan_uid_resolution(args.uid_validity, st->uid_validity, args.uid, has_id);
  if (plan == UidResolution::Refuse) {
    log("action.uid_refused",
        fmt::format("seq={} uid={} uid_validity={} current_uid_validity={} action={}", args.seq, opt_num(args.uid),
                    opt_num(args.uid_validity), opt_num(st->uid_validity), args.action));
    return fail("Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID");
  }
  std::uint32_t uid = 0;
  if (plan == UidResolution::UseSupplied) {
    // A trusted UID may still name a message that has left INBOX (archived by an earlier
    // action, moved by another client). UID MOVE, COPY and STORE of a missing UID answer
    // OK and change nothing, so the UID is looked for first; when it is gone the message
    // is looked for by its Message-ID, as an untrusted UID would be.
    auto present = session.uid_search(fmt::format("UID {}", *args.uid));
    if (present) {
      bool found = std::find(present->begin(), present->end(), *args.uid) != present->end();
      log("action.uid_check", fmt::format("uid={} present={}", *args.uid, found));
      if (found) uid = *args.uid;
    } else {
      log("action.uid_check_error", fmt::format("uid={} error={}", *args.uid, present.error().debug()));
    }
    if (uid == 0) {
      if (!has_id) return fail("Could not locate message in mailbox");
      plan = UidResolution::SearchByMessageId;
    }
  }
  if (plan != UidResolution::UseSupplied) {
    auto search_id = validate_search_message_id(*args.message_id);
    if (!search_id) {
      log("action.invalid_message_id", fmt::format("error={}", search_id.error()));
      return failf("Cannot locate message: {}", search_id.error());
    }
    bool resolved = false;
    if (plan == UidResolution::CrossCheck) {
      auto check = session.uid_search(fmt::format("UID {} HEADER Message-ID {}", *args.uid, *search_id));
      if (check) {
        bool matched = std::find(check->begin(), check->end(), *args.uid) != check->end();
        log("action.uid_cross_check", fmt::format("uid={} matched={}", *args.uid, matched));
        if (matched) {
          uid = *args.uid;
          resolved = true;
        }
      } else {
        log("action.uid_cross_check_error", fmt::format("uid={} error={}", *args.uid, check.error().debug()));
      }
    }
    if (!resolved) {
      auto found = search_by_message_id(session, args.email, args.seq, *search_id);
      if (!found) return fail(found.error());
      if (!*found) return fail("Could not locate message in mailbox");
      uid = (*found)->uid;
    }
  }

  // Act on it.
  const std::string& action = args.action;
  if (action == "trash") return run.move_to(uid, trash_mailbox(args.provider));
  if (action == "archive") return run.move_to(uid, "Archive");
  if (action == "quarantine" || action == "move_to_folder") {
    if (!args.folder || args.folder->empty()) return fail("No destination folder specified");
    return run.move_to(uid, *args.folder);
  }
  if (action == "label") {
    if (args.label && !blank(*args.label)) {
      log("action.label", fmt::format("copying uid={} to label={}", uid, *args.label));
      auto encoded = quote_mailbox_name(*args.label);
      if (!encoded) return fail(encoded.error());
      (void)session.create(*encoded);  // an existing mailbox is the normal case
      if (auto r = session.uid_copy(fmt::format("{}", uid), *encoded); !r)
        return failf("UID COPY to {}: {}", *args.label, r.error().debug());
    }
    if (args.mark_as_read)
      if (auto r = run.store_seen(uid); !r) return r;
    log("action.done", fmt::format("provider={} seq={} uid={} action=label", args.provider, args.seq, uid));
    return {};
  }
  if (args.mark_as_read) return run.store_seen(uid);
  return {};
}

}  // namespace tovrand::imap
