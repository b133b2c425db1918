// The copy road's note of a COPY in flight. A server without MOVE moves a message as COPY,
// then \Deleted and an expunge; a program stopped after the COPY landed and before the flag
// was stored would leave the message in two places, and the next run would copy it again.
// So the COPY is noted in the data folder before it is sent and the note is removed once
// the expunge is answered; a note found at the next use is settled first: what landed in
// the destination (told apart by its INTERNALDATE and header, among the destination's
// messages from the UIDNEXT it had before the COPY) is flagged and expunged, the rest is
// left for the action to carry out again.
#include <algorithm>
#include <map>
#include <mutex>

#include "imap/command_writer.hpp"
#include "imap/internal.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tovrand::imap {

namespace {

constexpr const char* kJournalFile = "imap_copies.json";
std::mutex g_journal_mu;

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

}  // namespace

std::optional<CopyJournal> pending_copy(std::string_view email) {
  std::lock_guard lk(g_journal_mu);
  Json all = read_all();
  auto it = all.find(std::string(email));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  try {
    CopyJournal j;
    j.validity = it->at("validity").get<std::uint32_t>();
    j.dest = it->at("dest").get<std::string>();
    j.uids = it->at("uids").get<std::vector<std::uint32_t>>();
    j.dest_uid_next = it->at("destUidNext").get<std::uint32_t>();
    std::sort(j.uids.begin(), j.uids.end());
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void note_pending_copy(std::string_view email, const std::optional<CopyJournal>& entry) {
  std::lock_guard lk(g_journal_mu);
  auto path = journal_path();
  if (!path) return;  // no data folder (a one-shot run in a tool): nothing is kept
  Json all = read_all();
  if (entry) {
    all[std::string(email)] = Json{{"validity", entry->validity},
                                   {"dest", entry->dest},
                                   {"uids", entry->uids},
                                   {"destUidNext", entry->dest_uid_next}};
  } else {
    if (!all.contains(std::string(email))) return;
    all.erase(std::string(email));
  }
  if (auto w = write_file_atomic(*path, all.dump(2)); !w)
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

Status recover_pending_copy(ImapSession& session, std::string_view email, MailboxStatus& inbox, bool uidplus) {
  auto j = pending_copy(email);
  if (!j) return {};
  if (!inbox.uid_validity || *inbox.uid_validity != j->validity) {
    // INBOX is not the one the UIDs were read from: they name nothing any more.
    note_pending_copy(email, std::nullopt);
    return {};
  }
  auto found = look_up(session, j->uids, true);
  if (!found) return failf("UID FETCH failed: {}", found.error().debug());
  std::vector<std::uint32_t> pending;
  std::set_difference(found->present.begin(), found->present.end(), found->copied.begin(), found->copied.end(),
                      std::back_inserter(pending));
  std::vector<std::uint32_t> finish = found->copied;
  if (!pending.empty()) {
    constexpr std::string_view kItems = "(UID INTERNALDATE BODY.PEEK[HEADER])";
    auto key = [](const FetchResponse& r) {
      const std::string* header = r.section("HEADER");
      return r.internal_date.value_or("") + "\n" + (header ? *header : std::string());
    };
    auto sources = session.uid_fetch(join_id_set(pending), kItems);
    if (!sources) return failf("UID FETCH failed: {}", sources.error().debug());
    auto dest = quote_mailbox_name(j->dest);
    if (!dest) return fail(dest.error());
    std::map<std::string, int> landed_keys;
    {
      // The destination is only read; INBOX is selected again right after.
      auto st = session.select(*dest);
      if (st) {
        auto copies = session.uid_fetch(fmt::format("{}:*", j->dest_uid_next), kItems);
        if (copies)
          for (const auto& c : *copies)
            if (c.uid && *c.uid >= j->dest_uid_next) ++landed_keys[key(c)];
      }
      auto again = session.select(*quoted_mailbox("INBOX"));
      if (!again) return failf("SELECT: {}", again.error().debug());
      inbox = *again;
      if (inbox.uid_validity != j->validity) {
        note_pending_copy(email, std::nullopt);
        return {};
      }
      if (!st) return failf("SELECT {}: {}", j->dest, st.error().debug());
    }
    for (const auto& s : *sources) {
      if (!s.uid || !std::binary_search(pending.begin(), pending.end(), *s.uid)) continue;
      auto it = landed_keys.find(key(s));
      if (it == landed_keys.end() || it->second == 0) continue;
      --it->second;
      finish.push_back(*s.uid);
    }
    std::sort(finish.begin(), finish.end());
  }
  log_stage("action.copy_journal.recovered", std::nullopt, email,
            fmt::format("folder={} unfinished={} landed={}", j->dest, join_id_set(pending),
                        join_id_set(finish)));
  for (const auto& chunk : split_id_set(finish)) {
    if (auto r = session.uid_store(chunk.set, deleted_after_copy(keeps_keywords(inbox))); !r)
      return failf("UID STORE: {}", r.error().debug());
    if (uidplus) {
      if (auto r = session.uid_expunge(chunk.set); !r) return failf("UID EXPUNGE: {}", r.error().debug());
    }
  }
  if (!uidplus && !finish.empty()) {
    auto r = expunge_if_only_ours(session, finish);
    if (!r) return failf("EXPUNGE: {}", r.error().debug());
  }
  note_pending_copy(email, std::nullopt);
  return {};
}

}  // namespace tovrand::imap
