// The copy road's note of a COPY in flight. A server without MOVE moves a message as COPY,
// then \Deleted and an expunge; a program stopped after the COPY landed and before the flag
// was stored would leave the message in two places, and the next run would copy it again.
// So the COPY is noted in the data folder before it is sent and the note is removed once
// the expunge is answered; a note found at the next use is settled first: what landed in
// the destination (told apart by its INTERNALDATE and header, among the destination's
// messages from the UIDNEXT it had before the COPY) is flagged and expunged, the rest is
// left for the action to carry out again.
//
// A settling never stops the account: a note whose destination is gone is dropped (nothing
// can have landed there) and said in Diagnostics; one that cannot be checked for another
// reason stays for a later use, and only the messages it names wait with it.
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "imap/command_writer.hpp"
#include "imap/internal.hpp"
#include "imap/tokenizer.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tovrand::imap {

namespace {

constexpr const char* kJournalFile = "imap_copies.json";
std::mutex g_journal_mu;

std::mutex g_dropped_mu;
std::map<std::string, std::vector<DroppedCopy>> g_dropped;

Result<std::filesystem::path> journal_path() {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kJournalFile;
}

Json read_all() {
  auto path = journal_path();
  if (!path) return Json::object();
  auto text = read_file_if_exists(*path);
  if (!text || !*text) return Json::object();
  auto parsed = parse_json_strict(**text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::optional<CopyJournal> read_note(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  try {
    CopyJournal j;
    j.validity = v.at("validity").get<std::uint32_t>();
    j.dest = v.at("dest").get<std::string>();
    j.uids = v.at("uids").get<std::vector<std::uint32_t>>();
    j.dest_uid_next = v.at("destUidNext").get<std::uint32_t>();
    if (auto a = v.find("action"); a != v.end() && a->is_string()) j.action = a->get<std::string>();
    std::sort(j.uids.begin(), j.uids.end());
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json write_note(const CopyJournal& j) {
  Json v{{"validity", j.validity}, {"dest", j.dest}, {"uids", j.uids}, {"destUidNext", j.dest_uid_next}};
  if (!j.action.empty()) v["action"] = j.action;
  return v;
}

// An account's notes: one object (as an earlier version wrote it) or a list of them.
std::vector<CopyJournal> notes_of(const Json& all, std::string_view email) {
  std::vector<CopyJournal> out;
  auto it = all.find(std::string(email));
  if (it == all.end()) return out;
  if (it->is_array()) {
    for (const auto& v : *it)
      if (auto j = read_note(v)) out.push_back(std::move(*j));
  } else if (auto j = read_note(*it)) {
    out.push_back(std::move(*j));
  }
  return out;
}

Status write_notes(Json& all, std::string_view email, const std::vector<CopyJournal>& notes) {
  auto path = journal_path();
  if (!path) return fail(path.error());
  if (notes.empty()) {
    all.erase(std::string(email));
  } else {
    Json list = Json::array();
    for (const auto& n : notes) list.push_back(write_note(n));
    all[std::string(email)] = std::move(list);
  }
  return write_file_atomic(*path, all.dump(2));
}

void note_dropped(std::string_view email, const CopyJournal& j, std::size_t messages) {
  std::lock_guard lk(g_dropped_mu);
  g_dropped[std::string(email)].push_back(DroppedCopy{j.action.empty() ? "move_to_folder" : j.action, j.dest, messages});
}

bool is_gone(ImapSession& session, const std::string& encoded, const std::string& name) {
  // A refused SELECT says "gone" only when LIST, asked about that one name, finds nothing:
  // a mailbox that exists but cannot be read is not dropped.
  auto listed = session.list("\"\"", encoded);
  if (!listed) return false;
  return std::none_of(listed->begin(), listed->end(), [&](const ListEntry& e) { return e.name == name; });
}

}  // namespace

std::vector<DroppedCopy> take_dropped_copies(std::string_view email) {
  std::lock_guard lk(g_dropped_mu);
  auto it = g_dropped.find(std::string(email));
  if (it == g_dropped.end()) return {};
  auto out = std::move(it->second);
  g_dropped.erase(it);
  return out;
}

std::vector<CopyJournal> pending_copies(std::string_view email) {
  std::lock_guard lk(g_journal_mu);
  return notes_of(read_all(), email);
}

Status add_pending_copy(std::string_view email, const CopyJournal& entry) {
  std::lock_guard lk(g_journal_mu);
  Json all = read_all();
  auto notes = notes_of(all, email);
  notes.push_back(entry);
  if (auto w = write_notes(all, email, notes); !w) {
    log_stage("action.copy_journal.error", std::nullopt, email, fmt::format("error={}", w.error()));
    return failf("Could not note the copy to {} before sending it: {}", entry.dest, w.error());
  }
  return {};
}

void drop_pending_copy(std::string_view email, const CopyJournal& entry, const std::optional<CopyJournal>& now) {
  std::lock_guard lk(g_journal_mu);
  Json all = read_all();
  auto notes = notes_of(all, email);
  auto it = std::find(notes.begin(), notes.end(), entry);
  if (it == notes.end()) return;
  if (now)
    *it = *now;
  else
    notes.erase(it);
  if (auto w = write_notes(all, email, notes); !w)
    log_stage("action.copy_journal.error", std::nullopt, email, fmt::format("error={}", w.error()));
}

std::optional<std::uint32_t> status_uid_next(const std::vector<std::string>& other) {
  for (const auto& line : other) {
    if (!line.starts_with("STATUS ")) continue;
    auto at = line.rfind("UIDNEXT ");
    if (at == std::string::npos) continue;
    std::uint64_t n = 0;
    std::size_t i = at + 8, digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 10; ++i, ++digits)
      n = n * 10 + static_cast<unsigned>(line[i] - '0');
    if (digits > 0 && n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

Result<std::uint32_t> read_dest_uid_next(ImapSession& session, const std::string& encoded) {
  auto ask = [&]() -> ImapResult<std::optional<std::uint32_t>> {
    auto a = session.pipeline({fmt::format("STATUS {} (UIDNEXT)", encoded)});
    if (!a.front()) return std::unexpected(a.front().error());
    return status_uid_next(a.front()->other);
  };
  auto n = ask();
  if (!n && n.error().kind == ImapError::Kind::No && session.is_open()) {
    // A destination that does not exist yet is made first; a refused CREATE is the answer,
    // in the server's words.
    if (auto made = session.create(encoded); !made && made.error().kind != ImapError::Kind::No)
      return failf("CREATE {}: {}", encoded, made.error().debug());
    n = ask();
  }
  if (!n) return failf("STATUS {}: {}", encoded, n.error().debug());
  if (!*n) return failf("STATUS {}: the answer named no UIDNEXT", encoded);
  return **n;
}

std::optional<CopyUid> parse_copyuid(std::string_view text) {
  auto at = text.find("[COPYUID ");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + 9);
  auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  text = text.substr(0, close);
  auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  };
  // "1:3,7" in the order the server wrote it; a range may run downwards. A COPY names far
  // fewer messages than the bound, so a set past it is no answer to ours: refused before it
  // is spelled out, however many ranges the line repeats.
  constexpr std::uint64_t kMostUids = 1'000'000;
  auto expand = [&](std::string_view set) -> std::optional<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> out;
    std::uint64_t total = 0;
    while (!set.empty()) {
      auto comma = set.find(',');
      auto part = set.substr(0, comma);
      set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
      auto colon = part.find(':');
      auto a = number(part.substr(0, colon));
      auto b = colon == std::string_view::npos ? a : number(part.substr(colon + 1));
      if (!a || !b) return std::nullopt;
      total += std::uint64_t{std::max(*a, *b)} - std::min(*a, *b) + 1;
      if (total > kMostUids) return std::nullopt;
      if (*a <= *b)
        for (std::uint64_t u = *a; u <= *b; ++u) out.push_back(static_cast<std::uint32_t>(u));
      else
        for (std::uint64_t u = *a + 1; u-- > *b;) out.push_back(static_cast<std::uint32_t>(u));
    }
    return out;
  };
  auto sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  auto validity = number(text.substr(0, sp1));
  auto src = expand(text.substr(sp1 + 1, sp2 - sp1 - 1));
  auto dst = expand(text.substr(sp2 + 1));
  if (!validity || !src || !dst || src->size() != dst->size()) return std::nullopt;
  CopyUid out;
  out.dest_validity = *validity;
  for (std::size_t i = 0; i < src->size(); ++i) out.pairs.emplace_back((*src)[i], (*dst)[i]);
  return out;
}

namespace {

// Settles one note. Returns the reason when it could not be settled (the note stays), or
// nothing; a failure of the returned Result is a lost INBOX selection.
Result<std::optional<std::string>> settle_one(ImapSession& session, std::string_view email, MailboxStatus& inbox,
                                              bool uidplus, const CopyJournal& j, SettledCopies& out) {
  if (!inbox.uid_validity || *inbox.uid_validity != j.validity) {
    // INBOX is not the one the UIDs were read from: they name nothing any more.
    drop_pending_copy(email, j);
    return std::optional<std::string>{};
  }
  // The presence check: only here, for the messages a note names.
  auto found = look_up(session, j.uids, true);
  if (!found) return std::optional<std::string>(fmt::format("UID FETCH failed: {}", found.error().debug()));
  const std::vector<std::uint32_t>& present = found->present;
  if (present.empty()) {
    drop_pending_copy(email, j);
    return std::optional<std::string>{};
  }
  constexpr std::string_view kItems = "(UID INTERNALDATE BODY.PEEK[HEADER])";
  auto key = [](const FetchResponse& r) {
    const std::string* header = r.section("HEADER");
    return r.internal_date.value_or("") + "\n" + (header ? *header : std::string());
  };
  auto sources = session.uid_fetch(join_id_set(present), kItems);
  if (!sources) return std::optional<std::string>(fmt::format("UID FETCH failed: {}", sources.error().debug()));
  auto dest = quote_mailbox_name(j.dest);
  if (!dest) {
    // A name no command can carry: nothing was ever copied there.
    drop_pending_copy(email, j);
    return std::optional<std::string>{};
  }
  std::map<std::string, int> landed_keys;
  std::optional<std::string> unreadable;
  bool gone = false;
  {
    // The destination is only read; INBOX is selected again right after.
    auto st = session.select(*dest);
    if (st) {
      // Only what landed from the UIDNEXT the destination had before the COPY counts: an
      // older message there, however alike, is not this COPY's.
      auto copies = session.uid_fetch(fmt::format("{}:*", std::max<std::uint32_t>(j.dest_uid_next, 1)), kItems);
      if (copies) {
        for (const auto& c : *copies)
          if (c.uid && *c.uid >= j.dest_uid_next) ++landed_keys[key(c)];
      } else {
        unreadable = fmt::format("UID FETCH {}: {}", j.dest, copies.error().debug());
      }
    } else {
      gone = st.error().kind == ImapError::Kind::No && session.is_open() && is_gone(session, *dest, j.dest);
      if (!gone) unreadable = fmt::format("SELECT {}: {}", j.dest, st.error().debug());
    }
    auto again = session.select(*quoted_mailbox("INBOX"));
    if (!again) return failf("SELECT: {}", again.error().debug());
    inbox = *again;
    if (inbox.uid_validity != j.validity) {
      drop_pending_copy(email, j);
      return std::optional<std::string>{};
    }
  }
  if (gone) {
    log_stage("action.copy_journal.dropped", std::nullopt, email,
              fmt::format("folder={} uids={} reason=the folder no longer exists", j.dest, join_id_set(present)));
    note_dropped(email, j, present.size());
  }
  if (unreadable) return unreadable;
  std::vector<std::uint32_t> finish, unflag;
  for (const auto& s : *sources) {
    if (!s.uid || !std::binary_search(present.begin(), present.end(), *s.uid)) continue;
    auto it = landed_keys.find(key(s));
    if (it != landed_keys.end() && it->second > 0) {
      --it->second;
      finish.push_back(*s.uid);
    } else if (std::binary_search(found->copied.begin(), found->copied.end(), *s.uid)) {
      // Flagged as copied, but no copy is there: the flags come off and it moves again.
      unflag.push_back(*s.uid);
    }
  }
  std::sort(finish.begin(), finish.end());
  std::sort(unflag.begin(), unflag.end());
  log_stage("action.copy_journal.recovered", std::nullopt, email,
            fmt::format("folder={} noted={} landed={} unflagged={}", j.dest, join_id_set(present),
                        join_id_set(finish), join_id_set(unflag)));
  for (const auto& chunk : split_id_set(unflag))
    if (auto r = session.uid_store(chunk.set, fmt::format("-FLAGS (\\Deleted {})", kCopiedKeyword)); !r)
      return std::optional<std::string>(fmt::format("UID STORE: {}", r.error().debug()));
  for (const auto& chunk : split_id_set(finish)) {
    if (auto r = session.uid_store(chunk.set, deleted_after_copy(keeps_keywords(inbox))); !r)
      return std::optional<std::string>(fmt::format("UID STORE: {}", r.error().debug()));
    if (uidplus) {
      if (auto r = session.uid_expunge(chunk.set); !r)
        return std::optional<std::string>(fmt::format("UID EXPUNGE: {}", r.error().debug()));
    }
  }
  if (!uidplus && !finish.empty()) {
    auto r = expunge_if_only_ours(session, finish);
    if (!r) return std::optional<std::string>(fmt::format("EXPUNGE: {}", r.error().debug()));
  }
  for (auto u : finish) out.landed[u] = j.dest;
  drop_pending_copy(email, j);
  return std::optional<std::string>{};
}

}  // namespace

Result<SettledCopies> settle_pending_copies(ImapSession& session, std::string_view email, MailboxStatus& inbox,
                                            bool uidplus) {
  SettledCopies out;
  for (const auto& j : pending_copies(email)) {
    auto r = settle_one(session, email, inbox, uidplus, j, out);
    if (!r) return fail(r.error());
    if (!*r) continue;
    // Kept for a later use; only the messages it names wait with it.
    log_stage("action.copy_journal.unsettled", std::nullopt, email,
              fmt::format("folder={} uids={} error={}", j.dest, join_id_set(j.uids), **r));
    for (auto u : j.uids)
      out.unsettled[u] = fmt::format("An earlier copy of this message to {} could not be checked yet: {}", j.dest, **r);
    if (!session.is_open()) break;
  }
  return out;
}

}  // namespace tovrand::imap
