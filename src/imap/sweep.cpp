// The unread sweep: INBOX, the junk and the trash mailbox marked seen; the special-use
// discovery it shares with the Sent lookup.
#include "imap/command_writer.hpp"
#include "imap/internal.hpp"
#include "imap/tokenizer.hpp"

namespace tovrand::imap {

namespace {

struct RoleRule {
  std::string_view attribute;
  std::vector<std::string_view> fallbacks;
};

const RoleRule& rule_of(MailboxRole role) {
  static const RoleRule junk{"\\Junk", {"Junk", "Spam", "Junk Email", "Junk E-mail", "Bulk Mail"}};
  static const RoleRule trash{"\\Trash", {"Trash", "Deleted Messages", "Deleted Items"}};
  static const RoleRule sent{"\\Sent", {"Sent Messages", "Sent", "Sent Items"}};
  switch (role) {
    case MailboxRole::Junk: return junk;
    case MailboxRole::Trash: return trash;
    case MailboxRole::Sent: return sent;
  }
  return junk;
}

}  // namespace

std::optional<std::string> discover_role(const std::vector<ListEntry>& entries, MailboxRole role) {
  const RoleRule& rule = rule_of(role);
  for (const auto& e : entries)
    for (const auto& a : e.attributes)
      if (a == rule.attribute) return e.name;
  for (auto name : rule.fallbacks)
    for (const auto& e : entries)
      if (tok::iequals(e.name, name)) return e.name;
  return std::nullopt;
}

namespace {

// One mailbox of the sweep. `use`, when given, is the held connection's: a command that
// lost its connection is sent again once on a new one with the mailbox selected again
// (SELECT, SEARCH and a flag STORE change nothing when repeated).
Result<std::uint32_t> mark_seen(ImapSession& plain, HeldUse* use, std::string_view mailbox) {
  auto session = [&]() -> ImapSession& { return use ? use->session() : plain; };
  auto again = [&] { return use && use->lost() && use->reopen(); };
  if (use) {
    // A reopened connection has the mailbox selected again.
    if (auto st = use->select(mailbox); !st && !again()) return failf("SELECT {}: {}", mailbox, st.error().debug());
  } else {
    auto arg = quoted_mailbox(mailbox);
    if (!arg) return failf("SELECT {}: {}", mailbox, arg.error().debug());
    if (auto st = session().select(*arg); !st) return failf("SELECT {}: {}", mailbox, st.error().debug());
  }
  auto unseen = session().uid_search("UNSEEN");
  if (!unseen && again()) unseen = session().uid_search("UNSEEN");
  if (!unseen) return failf("UID SEARCH UNSEEN {}: {}", mailbox, unseen.error().debug());
  if (unseen->empty()) return 0u;
  auto count = static_cast<std::uint32_t>(unseen->size());
  for (const auto& chunk : uid_chunks(std::move(*unseen))) {
    const std::string set = join_id_set(chunk);
    auto r = session().uid_store(set, "+FLAGS (\\Seen)");
    if (!r && again()) r = session().uid_store(set, "+FLAGS (\\Seen)");
    if (!r) return failf("UID STORE seen {}: {}", mailbox, r.error().debug());
  }
  return count;
}

Result<std::uint32_t> sweep(ImapSession& plain, HeldUse* use, std::string_view email) {
  auto session = [&]() -> ImapSession& { return use ? use->session() : plain; };
  auto inbox = mark_seen(plain, use, "INBOX");
  if (!inbox) return fail(inbox.error());
  std::uint32_t total = *inbox;

  std::optional<std::string> junk, trash;
  auto entries = session().list("\"\"", "*");
  if (!entries && use && use->lost() && use->reopen()) entries = session().list("\"\"", "*");
  if (entries) {
    junk = discover_role(*entries, MailboxRole::Junk);
    trash = discover_role(*entries, MailboxRole::Trash);
  }
  log_stage("sweep.discovery", std::nullopt, email,
            fmt::format("junk={} trash={}", debug_optional(junk), debug_optional(trash)));
  for (auto [role, name] : {std::pair{"junk", &junk}, std::pair{"trash", &trash}}) {
    if (!*name) {
      log_stage(fmt::format("sweep.{}.missing", role), std::nullopt, email,
                "server did not advertise SPECIAL-USE folder");
      continue;
    }
    auto marked = mark_seen(plain, use, **name);
    if (marked) {
      log_stage(fmt::format("sweep.{}.marked", role), std::nullopt, email,
                fmt::format("{} count={}", **name, *marked));
      total += *marked;
    } else {
      log_stage(fmt::format("sweep.{}.error", role), std::nullopt, email, fmt::format("{}: {}", **name, marked.error()));
    }
  }
  return total;
}

}  // namespace

Result<std::uint32_t> mark_unseen_as_seen(ImapSession& session, std::string_view mailbox) {
  return mark_seen(session, nullptr, mailbox);
}

Result<std::uint32_t> sweep_unread(std::string_view email, std::string_view password) {
  auto conn = connect(email, password);
  if (!conn) return fail(conn.error());
  return sweep(conn->session, nullptr, email);
}

Result<std::uint32_t> sweep_unread(HeldConnection& held, std::string_view email, std::string_view password) {
  HeldUse use(held, std::string(email), std::string(password));
  if (auto opened = use.open(); !opened) return fail(opened.error());
  // It ends with the trash (or junk) mailbox selected: the next action selects INBOX again.
  return sweep(held.conn.session, &use, email);
}

}  // namespace tovrand::imap
