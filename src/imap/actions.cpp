// Planned mail actions on INBOX messages: find each message again by a trusted UID that is
// still there or by its Message-ID, then move, copy or flag it. Actions of one kind for one
// account go as a batch on one logged-in connection: one UID SEARCH of the trusted UIDs,
// then one command per mailbox change for all of them.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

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

bool has_code(const ImapError& e, std::string_view code) {
  return e.kind == ImapError::Kind::No && e.detail.find(fmt::format("[{}]", code)) != std::string::npos;
}

// What a batch does to the messages it found.
enum class Road { Move, Label, SeenOnly };

struct Plan {
  Road road = Road::SeenOnly;
  std::optional<std::string> dest;  // move destination or label mailbox
  bool dest_missing = false;        // a move without a folder
};

Plan plan_of(const ActionArgs& a) {
  Plan p;
  const std::string& action = a.action;
  if (action == "trash") {
    p.road = Road::Move;
    p.dest = trash_mailbox(a.provider);
  } else if (action == "archive") {
    p.road = Road::Move;
    p.dest = "Archive";
  } else if (action == "quarantine" || action == "move_to_folder") {
    p.road = Road::Move;
    if (a.folder && !a.folder->empty())
      p.dest = *a.folder;
    else
      p.dest_missing = true;
  } else if (action == "label" && a.label && !blank(*a.label)) {
    p.road = Road::Label;
    p.dest = *a.label;
  }
  return p;
}

// One action of the batch while it runs.
struct Item {
  const ActionArgs* args = nullptr;
  std::optional<ActionOutcome> outcome;  // decided
  std::optional<std::uint32_t> uid;      // resolved
  std::optional<std::string> seen_error;  // moved, but the read flag was refused
};

ActionOutcome failed(std::string text) { return ActionOutcome{ActionOutcome::Kind::Failed, std::move(text)}; }
ActionOutcome not_found() {
  ActionOutcome o = failed("Could not locate message in mailbox");
  o.gone = true;
  return o;
}

class BatchRun {
 public:
  BatchRun(HeldConnection& held, const std::vector<ActionArgs>& batch) : held_(held) {
    for (const auto& a : batch) items_.push_back(Item{&a, std::nullopt, std::nullopt});
    plan_ = plan_of(batch.front());
    email_ = batch.front().email;
  }

  std::vector<ActionOutcome> run() {
    for (auto& it : items_) log_start(*it.args);
    const bool held_before = held_.conn.session.is_open();
    if (auto r = prepare(); !r) {
      // A held connection found dead before anything was sent is opened again once (a
      // fresh one that fails is not: a refused login is not tried twice).
      if (!(held_before && lost() && reconnect()) || !(r = prepare())) return all_failed(r.error());
    }
    if (auto r = settle_stopped_copy(); !r) {
      held_.reset();
      return all_failed(r.error());
    }
    resolve();
    if (lost() && reconnect()) {
      for (auto& it : items_) {
        it.outcome.reset();
        it.uid.reset();
      }
      if (auto r = prepare(); !r) return all_failed(r.error());
      resolve();
    }
    act();
    std::vector<ActionOutcome> out;
    for (auto& it : items_) out.push_back(it.outcome.value_or(ActionOutcome{ActionOutcome::Kind::NotRun, {}}));
    return out;
  }

 private:
  HeldConnection& held_;
  std::vector<Item> items_;
  Plan plan_;
  std::string email_;
  bool reconnected_ = false;
  std::optional<std::uint32_t> validity_;  // of INBOX when the UIDs were resolved
  SettledCopies settled_;                  // what the notes of a stopped run came to
  bool left_flagged_ = false;              // copied and flagged, the expunge put off
  bool saw_exists_ = false;                // the server announced new mail in an answer
  bool copy_retried_ = false;              // a COPY without an answer was looked at again

  ImapSession& session() { return held_.conn.session; }
  void log(std::string_view stage, std::string_view detail) const { log_stage(stage, std::nullopt, email_, detail); }
  void log_start(const ActionArgs& a) const {
    log("action.start",
        fmt::format("provider={} seq={} uid={} uid_validity={} action={} target_folder={} target_label={} "
                    "mark_as_read={}",
                    a.provider, a.seq, opt_num(a.uid), opt_num(a.uid_validity), a.action, a.folder.value_or("-"),
                    a.label.value_or("-"), a.mark_as_read));
  }
  const ActionArgs& first() const { return *items_.front().args; }

  std::vector<ActionOutcome> all_failed(const std::string& text) {
    for (auto& it : items_)
      if (!it.outcome) it.outcome = failed(text);
    std::vector<ActionOutcome> out;
    for (auto& it : items_) out.push_back(*it.outcome);
    return out;
  }

  // The connection went away under a command (the session closes itself on a socket
  // error, a time-out or the server's end of the stream).
  bool lost() { return !session().is_open(); }

  // Opens the connection again, once per batch.
  bool reconnect() {
    if (reconnected_) return false;
    reconnected_ = true;
    log("action.reconnect", "the held connection was lost; opening it again");
    held_.reset();
    return true;
  }

  // Connected, INBOX selected, capabilities read: each once per connection.
  Status prepare() {
    if (!held_.conn.session.is_open()) {
      held_.reset();
      auto conn = connect(first().email, first().password);
      if (!conn) return fail(conn.error());
      held_.conn = std::move(*conn);
      held_.email = first().email;
      held_.password = first().password;
    }
    if (!held_.inbox) {
      auto st = session().select(*quoted_mailbox("INBOX"));
      if (!st) return failf("SELECT: {}", st.error().debug());
      held_.inbox = std::move(*st);
    }
    if (!held_.caps) {
      auto caps = session().capability();
      if (!caps) return failf("CAPABILITY: {}", caps.error().debug());
      held_.caps = std::move(*caps);
    }
    return {};
  }

  // The COPYs an earlier run noted and did not finish are settled before anything else. A
  // note that cannot be settled now holds back only the messages it names.
  Status settle_stopped_copy() {
    if (supports_move(*held_.caps)) return {};
    auto settled = settle_pending_copies(session(), email_, *held_.inbox, supports_uidplus(*held_.caps));
    if (!settled) return fail(settled.error());
    settled_ = std::move(*settled);
    return {};
  }

  // A message the settling finished (its copy found and INBOX's expunged) or could not
  // check. Returns whether the item is decided by it.
  bool decided_by_settling(Item& it, std::uint32_t uid) {
    if (auto u = settled_.unsettled.find(uid); u != settled_.unsettled.end()) {
      it.outcome = failed(u->second);
      return true;
    }
    if (auto l = settled_.landed.find(uid); l != settled_.landed.end()) {
      if (plan_.road == Road::Move && plan_.dest == l->second) {
        it.uid = uid;
        log_done(it);
        it.outcome = ActionOutcome{ActionOutcome::Kind::Done, {}};
      } else {
        it.outcome = not_found();
      }
      return true;
    }
    return false;
  }

  bool has_uidplus() const { return held_.caps && supports_uidplus(*held_.caps); }

  bool copy_road() const { return plan_.road == Road::Move && held_.caps && !supports_move(*held_.caps); }

  // The server announced another UIDVALIDITY for the selected INBOX: no UID read under the
  // old one may be acted on. The connection is closed; the batch opens a new one (once)
  // and finds its messages under the new validity, or fails them.
  bool validity_changed() { return validity_changed(session().take_announced()); }
  bool validity_changed(const ImapSession::Announced& news) {
    if (news.exists) saw_exists_ = true;
    if (!news.uid_validity || news.uid_validity == held_.inbox->uid_validity) return false;
    log("action.uid_validity_changed",
        fmt::format("was={} now={}", opt_num(held_.inbox->uid_validity), *news.uid_validity));
    held_.reset();
    for (auto& it : items_) {
      it.uid.reset();
      if (!it.outcome) it.outcome = failed("Could not locate message in mailbox: the mailbox's UIDVALIDITY changed");
    }
    return true;
  }

  // Whether the INBOX of a new connection is still the one the UIDs were read from.
  bool same_inbox_after_reconnect() {
    if (!reconnect()) return false;
    if (!prepare()) return false;
    return held_.inbox->uid_validity == validity_;
  }

  // Finds every message: the trusted UIDs with one search of the set, the others (and
  // trusted UIDs that have gone) by Message-ID, one search each.
  void resolve() {
    const auto mailbox_validity = held_.inbox->uid_validity;
    validity_ = mailbox_validity;
    std::vector<Item*> trusted;
    std::vector<std::pair<Item*, UidResolution>> searched;
    for (auto& it : items_) {
      const ActionArgs& a = *it.args;
      bool has_id = a.message_id && !blank(*a.message_id);
      UidResolution plan = plan_uid_resolution(a.uid_validity, mailbox_validity, a.uid, has_id);
      if (plan == UidResolution::Refuse) {
        log("action.uid_refused",
            fmt::format("seq={} uid={} uid_validity={} current_uid_validity={} action={}", a.seq, opt_num(a.uid),
                        opt_num(a.uid_validity), opt_num(mailbox_validity), a.action));
        it.outcome = failed("Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID");
      } else if (plan == UidResolution::UseSupplied) {
        if (decided_by_settling(it, *a.uid)) continue;
        // The copy road needs no presence check: the COPY's answer (COPYUID) names what it
        // copied, and a UID that has gone is looked for by its Message-ID after it.
        if (copy_road() && has_uidplus())
          it.uid = *a.uid;
        else
          trusted.push_back(&it);
      } else {
        searched.emplace_back(&it, plan);
      }
    }
    // A trusted UID may still name a message that has left INBOX (archived by an earlier
    // action, moved by another client). UID MOVE, COPY and STORE of a missing UID answer
    // OK and change nothing, so the UIDs are looked for first; one that is gone is looked
    // for by its Message-ID, as an untrusted UID would be. On the copy road the same round
    // trip finds the messages whose copy an earlier run made but could not expunge.
    if (!trusted.empty()) {
      std::vector<std::uint32_t> uids;
      for (auto* it : trusted) uids.push_back(*it->args->uid);
      std::sort(uids.begin(), uids.end());
      uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
      // Without UIDPLUS the copy road learns the destination's UIDNEXT for its note in the
      // same round trip.
      std::vector<std::string> also;
      auto encoded_dest = copy_road() ? quote_mailbox_name(*plan_.dest) : Result<std::string>(fail(""));
      if (encoded_dest) also.push_back(fmt::format("STATUS {} (UIDNEXT)", *encoded_dest));
      auto found = look_up(session(), uids, false, also);
      if (found && encoded_dest)
        if (auto n = status_uid_next(found->other)) held_.dest_uid_next[*plan_.dest] = *n;
      auto news = session().take_announced();
      if (validity_changed(news)) return;
      if (found && news.exists) {
        // Mail that came after INBOX was selected: the server announced it with this answer
        // (it makes new mail visible to a session only between commands). Its UIDs are at
        // or past the UIDNEXT this connection knows; those are looked for once more.
        std::vector<std::uint32_t> late;
        for (auto u : uids)
          if (!std::binary_search(found->present.begin(), found->present.end(), u) &&
              (!held_.inbox->uid_next || u >= *held_.inbox->uid_next))
            late.push_back(u);
        if (!late.empty()) {
          auto again = look_up(session(), late, false);
          if (validity_changed()) return;
          if (!again) {
            found = std::move(again);
          } else {
            found->present.insert(found->present.end(), again->present.begin(), again->present.end());
            std::sort(found->present.begin(), found->present.end());
          }
        }
      }
      for (auto* it : trusted) {
        const ActionArgs& a = *it->args;
        const bool present = found && std::binary_search(found->present.begin(), found->present.end(), *a.uid);
        if (!found) {
          log("action.uid_check_error", fmt::format("uid={} error={}", *a.uid, found.error().debug()));
        } else {
          log("action.uid_check", fmt::format("uid={} present={}", *a.uid, present));
        }
        if (present) {
          it->uid = *a.uid;
          if (held_.inbox->uid_next && *a.uid >= *held_.inbox->uid_next) held_.inbox->uid_next = *a.uid + 1;
        } else if (!a.message_id || blank(*a.message_id)) {
          it->outcome = found ? not_found() : failed(fmt::format("UID SEARCH failed: {}", found.error().debug()));
        } else {
          searched.emplace_back(it, UidResolution::SearchByMessageId);
        }
      }
    }
    for (auto& [it, plan] : searched) {
      resolve_by_id(*it, plan);
      if (!it->outcome && it->uid) decided_by_settling(*it, *it->uid);
    }
  }

  void resolve_by_id(Item& it, UidResolution plan) {
    const ActionArgs& a = *it.args;
    auto search_id = validate_search_message_id(*a.message_id);
    if (!search_id) {
      log("action.invalid_message_id", fmt::format("error={}", search_id.error()));
      it.outcome = failed(fmt::format("Cannot locate message: {}", search_id.error()));
      return;
    }
    if (plan == UidResolution::CrossCheck) {
      auto check = session().uid_search(fmt::format("UID {} HEADER Message-ID {}", *a.uid, *search_id));
      if (check) {
        bool matched = std::find(check->begin(), check->end(), *a.uid) != check->end();
        log("action.uid_cross_check", fmt::format("uid={} matched={}", *a.uid, matched));
        if (matched) {
          it.uid = *a.uid;
          return;
        }
      } else {
        log("action.uid_cross_check_error", fmt::format("uid={} error={}", *a.uid, check.error().debug()));
      }
    }
    auto found = search_by_message_id(session(), a.email, a.seq, *search_id);
    if (!found) {
      it.outcome = failed(found.error());
    } else if (!*found) {
      it.outcome = not_found();
    } else {
      it.uid = (*found)->uid;
    }
  }

  void log_done(const Item& it) const {
    const ActionArgs& a = *it.args;
    if (plan_.road == Road::Move)
      log("action.done", fmt::format("provider={} seq={} uid={} action={} folder={} mark_as_read={}", a.provider,
                                     a.seq, *it.uid, a.action, *plan_.dest, a.mark_as_read));
    else if (a.action == "label")
      log("action.done", fmt::format("provider={} seq={} uid={} action=label", a.provider, a.seq, *it.uid));
  }

  // The found messages, each UID once: a second action on a message already in this batch
  // waits for a later batch, where it finds what the first one left.
  std::vector<Item*> to_change() {
    std::vector<Item*> out;
    std::set<std::uint32_t> seen;
    for (auto& it : items_) {
      if (it.outcome || !it.uid) continue;
      if (!seen.insert(*it.uid).second) {
        it.outcome = ActionOutcome{ActionOutcome::Kind::NotRun, {}};
        continue;
      }
      out.push_back(&it);
    }
    return out;
  }

  static std::vector<std::uint32_t> uids_of(const std::vector<Item*>& items) {
    std::vector<std::uint32_t> out;
    for (auto* it : items) out.push_back(*it->uid);
    std::sort(out.begin(), out.end());
    return out;
  }

  void finish(const std::vector<Item*>& items, const Status& result) {
    for (auto* it : items) {
      if (it->outcome) continue;
      if (result) {
        log_done(*it);
        it->outcome = ActionOutcome{ActionOutcome::Kind::Done, {}, it->seen_error};
      } else {
        it->outcome = failed(result.error());
      }
    }
  }

  // A command that changes nothing when sent twice (a flag store, an expunge of named
  // UIDs): when its connection is lost it is sent again on a new one, once.
  ImapResult<void> repeatable(const std::function<ImapResult<void>()>& command) {
    auto r = command();
    if (!r && lost() && same_inbox_after_reconnect()) r = command();
    return r;
  }

  // A COPY or MOVE that the server refused because the destination does not exist: the
  // mailbox is made and the command sent once more. [TRYCREATE] says so; a refusal with no
  // response code at all is checked against one LIST per connection; any other code is a
  // refusal of its own.
  bool destination_made(const ImapError& e, const std::string& encoded) {
    if (e.kind != ImapError::Kind::No || !session().is_open()) return false;
    if (!has_code(e, "TRYCREATE")) {
      if (e.detail.starts_with("[")) return false;
      if (!held_.listed) {
        auto entries = session().list("\"\"", "*");
        if (!entries) return false;
        held_.listed = std::move(*entries);
      }
      for (const auto& entry : *held_.listed)
        if (entry.name == *plan_.dest) return false;
    }
    (void)session().create(encoded);
    if (held_.listed) held_.listed->push_back(ListEntry{{}, std::nullopt, *plan_.dest});
    return true;
  }

  void act() {
    if (validity_changed()) return;
    auto items = to_change();
    if (items.empty()) return;
    if (plan_.road == Road::Move && plan_.dest_missing) return finish(items, fail("No destination folder specified"));
    switch (plan_.road) {
      case Road::Move: return move(items);
      case Road::Label: return label(items);
      case Road::SeenOnly: return seen_only(items);
    }
  }

  Status store_seen(const std::vector<Item*>& items) {
    for (const auto& chunk : split_id_set(uids_of(items))) {
      auto r = repeatable([&] { return session().uid_store(chunk.set, kSeen); });
      if (!r) return failf("UID STORE seen: {}", r.error().debug());
    }
    return {};
  }

  void seen_only(const std::vector<Item*>& items) {
    Status r;
    if (first().mark_as_read) r = store_seen(items);
    finish(items, r);
  }

  void label(const std::vector<Item*>& items) {
    const std::string& name = *plan_.dest;
    auto encoded = quote_mailbox_name(name);
    if (!encoded) return finish(items, fail(encoded.error()));
    for (const auto& chunk : split_id_set(uids_of(items))) {
      log("action.label", fmt::format("copying uid={} to label={}", chunk.set, name));
      auto r = session().uid_copy(chunk.set, *encoded);
      if (!r && destination_made(r.error(), *encoded)) r = session().uid_copy(chunk.set, *encoded);
      // A copy whose answer was lost may have been made: it is not sent again.
      if (!r) return finish(items, failf("UID COPY to {}: {}", name, r.error().debug()));
    }
    Status st;
    if (first().mark_as_read) st = store_seen(items);
    finish(items, st);
  }

  void move(const std::vector<Item*>& all) {
    const std::string& dest = *plan_.dest;
    const bool mark = first().mark_as_read;
    auto encoded = quote_mailbox_name(dest);
    if (!encoded) return finish(all, fail(encoded.error()));
    const bool has_move = supports_move(*held_.caps);
    std::map<std::uint32_t, Item*> by_uid;
    for (auto* it : all) by_uid[*it->uid] = it;
    // Only UIDs of this batch: a server's answer naming others picks nothing.
    auto items_of = [&](const std::vector<std::uint32_t>& uids) {
      std::vector<Item*> out;
      for (auto u : uids)
        if (auto f = by_uid.find(u); f != by_uid.end()) out.push_back(f->second);
      return out;
    };
    if (!has_move) return copy_road(all, *encoded);
    for (const auto& chunk : split_id_set(uids_of(all))) {
      auto items = items_of(chunk.ids);
      if (mark) {
        auto r = repeatable([&] { return session().uid_store(chunk.set, kSeen); });
        if (!r) {
          log("action.move.store_seen.failed", fmt::format("uid={} error={}", chunk.set, r.error().debug()));
          note_seen_refused(items, r.error());
        }
      }
      log("action.move", fmt::format("moving uid={} to folder={} supports_move={}", chunk.set, dest, has_move));
      auto moved = session().uid_move(chunk.set, *encoded);
      if (!moved && destination_made(moved.error(), *encoded)) moved = session().uid_move(chunk.set, *encoded);
      if (moved) {
        log("action.move.done", fmt::format("uid={} folder={}", chunk.set, dest));
        finish(items, {});
        continue;
      }
      if (lost()) {
        // No answer to the MOVE: whether it ran is not known. Look again on a new
        // connection: what has left INBOX moved, what is still there did not.
        if (!same_inbox_after_reconnect()) {
          finish(items, failf("UID MOVE to {}: {}", dest, moved.error().debug()));
          continue;
        }
        auto found = look_up(session(), chunk.ids, false);
        if (!found) {
          finish(items, failf("UID MOVE to {}: {}", dest, found.error().debug()));
          continue;
        }
        const auto& still = found->present;
        log("action.move.recheck", fmt::format("uid={} still_in_inbox={}", chunk.set, join_id_set(still)));
        std::vector<Item*> gone;
        for (auto* it : items)
          if (!std::binary_search(still.begin(), still.end(), *it->uid)) gone.push_back(it);
        finish(gone, {});
        if (still.empty()) continue;
        auto again = session().uid_move(join_id_set(still), *encoded);
        finish(items_of(still), again ? Status{} : failf("UID MOVE to {}: {}", dest, again.error().debug()));
        continue;
      }
      log("action.move.failed",
          fmt::format("uid={} folder={} error={}; falling back to copy/delete", chunk.set, dest, moved.error().debug()));
      copy_road(items, *encoded);
    }
  }

  void note_seen_refused(const std::vector<Item*>& items, const ImapError& e) {
    for (auto* it : items) it->seen_error = fmt::format("UID STORE seen: {}", e.debug());
  }

  // The copy road for found messages: copied (with the read flag set first, in the same
  // round trip, so that the copy carries it), then flagged and expunged together once the
  // COPY has landed. A message the COPY's answer does not name was not copied (it has left
  // INBOX, or came after what this connection has seen): it is looked for once more, by its
  // UID where the server has since announced new mail, otherwise by its Message-ID.
  void copy_road(const std::vector<Item*>& all, const std::string& encoded) {
    std::vector<Item*> missed;
    saw_exists_ = false;
    copy_chunks(all, encoded, missed);
    if (missed.empty() || !held_.inbox || validity_changed()) return;
    std::vector<Item*> again;
    for (auto* it : missed) {
      const ActionArgs& a = *it->args;
      const bool late = saw_exists_ && held_.inbox->uid_next && *it->uid >= *held_.inbox->uid_next;
      if (late) {
        again.push_back(it);
        continue;
      }
      it->uid.reset();
      if (!a.message_id || blank(*a.message_id)) {
        it->outcome = not_found();
        continue;
      }
      resolve_by_id(*it, UidResolution::SearchByMessageId);
      if (!it->outcome && it->uid && !decided_by_settling(*it, *it->uid)) again.push_back(it);
    }
    if (again.empty()) return;
    std::vector<Item*> still;
    copy_chunks(again, encoded, still);
    for (auto* it : still) it->outcome = not_found();
  }

  void copy_chunks(const std::vector<Item*>& all, const std::string& encoded, std::vector<Item*>& missed) {
    for (const auto& chunk : split_id_set(uids_of(all))) {
      std::vector<Item*> items;
      for (auto* it : all)
        if (std::binary_search(chunk.ids.begin(), chunk.ids.end(), *it->uid)) items.push_back(it);
      std::vector<std::uint32_t> not_copied;
      auto r = copy_delete(chunk, encoded, items, not_copied);
      if (!r && lost() && !copy_retried_) {
        // No answer (a held connection that had died, a server restarted): whether the COPY
        // ran is not known, and its note says. On a new connection (once) the note is
        // settled: what landed is finished, the rest is copied again.
        copy_retried_ = true;
        if (same_inbox_after_reconnect()) {
          if (auto settled = settle_pending_copies(session(), email_, *held_.inbox, has_uidplus())) {
            settled_.landed.merge(settled->landed);
            settled_.unsettled.merge(settled->unsettled);
            std::vector<Item*> retry;
            for (auto* it : items)
              if (!decided_by_settling(*it, *it->uid)) retry.push_back(it);
            copy_chunks(retry, encoded, missed);
            continue;
          }
        }
      }
      std::vector<Item*> done;
      for (auto* it : items)
        (std::binary_search(not_copied.begin(), not_copied.end(), *it->uid) ? missed : done).push_back(it);
      finish(done, r);
      if (lost() || !held_.inbox) break;
    }
  }

  // \Deleted (with the copied keyword) and the expunge of UIDs whose copy has landed, in
  // one round trip where UIDPLUS names the UIDs.
  Status remove_copied(const IdSetChunk& chunk) {
    const std::string& uid = chunk.set;
    const bool has_uidplus = supports_uidplus(*held_.caps);
    const std::string flags = deleted_after_copy(keeps_keywords(*held_.inbox));
    log("action.copy_delete.uid_store_deleted.start", fmt::format("uid={}", uid));
    if (has_uidplus) {
      log("action.uid_expunge.start", fmt::format("uid={}", uid));
      std::vector<ImapResult<ImapSession::PipelineAnswer>> answers;
      auto r = repeatable([&]() -> ImapResult<void> {
        answers = session().pipeline(
            {fmt::format("UID STORE {} {}", uid, flags), fmt::format("UID EXPUNGE {}", uid)});
        if (!answers[0]) return std::unexpected(answers[0].error());
        if (!answers[1]) return std::unexpected(answers[1].error());
        return {};
      });
      if (!answers[0]) return failf("UID STORE: {}", answers[0].error().debug());
      log("action.copy_delete.uid_store_deleted.done", fmt::format("uid={}", uid));
      if (!r) return failf("UID EXPUNGE: {}", r.error().debug());
      log("action.uid_expunge.done", fmt::format("uid={}", uid));
      return {};
    }
    if (auto r = repeatable([&] { return session().uid_store(uid, flags); }); !r)
      return failf("UID STORE: {}", r.error().debug());
    log("action.copy_delete.uid_store_deleted.done", fmt::format("uid={}", uid));
    log("action.expunge.start", fmt::format("provider={}", first().provider));
    ExpungeOutcome outcome;
    auto r = repeatable([&]() -> ImapResult<void> {
      auto e = expunge_if_only_ours(session(), chunk.ids);
      if (!e) return std::unexpected(e.error());
      outcome = std::move(*e);
      return {};
    });
    if (!r) return failf("EXPUNGE: {}", r.error().debug());
    switch (outcome.kind) {
      case ExpungeOutcome::Kind::Expunged:
        log("action.expunge.done", fmt::format("provider={}", first().provider));
        break;
      case ExpungeOutcome::Kind::LeftFlagged:
        // Another client's \Deleted messages would go too: these stay flagged, and their
        // note stays for a later use to expunge them.
        left_flagged_ = true;
        log("action.expunge.skipped", fmt::format("uid={} other_deleted={}", uid, outcome.others.size()));
        break;
      case ExpungeOutcome::Kind::CheckFailed:
        left_flagged_ = true;
        log("action.expunge.skipped", fmt::format("uid={} error={}", uid, outcome.check_error->debug()));
        break;
    }
    return {};
  }

  // The destination's UIDNEXT for the note: as this connection last learned it, or read
  // now (once per destination and connection).
  Result<std::uint32_t> known_dest_uid_next(const std::string& encoded) {
    if (auto it = held_.dest_uid_next.find(*plan_.dest); it != held_.dest_uid_next.end()) return it->second;
    auto n = read_dest_uid_next(session(), encoded);
    if (n) held_.dest_uid_next[*plan_.dest] = *n;
    return n;
  }

  // One chunk's COPY and removal. `not_copied` gets the chunk's UIDs the COPY's answer says
  // it did not copy; they are not flagged.
  Status copy_delete(const IdSetChunk& chunk, const std::string& encoded, const std::vector<Item*>& items,
                     std::vector<std::uint32_t>& not_copied) {
    const std::string& dest = *plan_.dest;
    const bool mark = first().mark_as_read;
    const std::string& uid = chunk.set;
    log("action.copy_delete", fmt::format("uid_copy uid={} to folder={} mark_as_read={}", uid, dest, mark));
    auto uid_next = known_dest_uid_next(encoded);
    if (!uid_next) return fail(uid_next.error());
    CopyJournal note{validity_.value_or(0), dest, chunk.ids, *uid_next, first().action};
    // No COPY goes without its note: a stop after it landed would leave two copies.
    if (auto w = add_pending_copy(email_, note); !w) return w;
    std::vector<std::string> lines;
    if (mark) {
      log("action.copy_delete.uid_store_seen.start", fmt::format("uid={}", uid));
      lines.push_back(fmt::format("UID STORE {} {}", uid, kSeen));
    }
    log("action.copy_delete.uid_copy.start", fmt::format("uid={} folder={}", uid, dest));
    lines.push_back(fmt::format("UID COPY {} {}", uid, encoded));
    auto answers = session().pipeline(lines);
    if (mark) {
      if (!answers.front()) {
        log("action.copy_delete.uid_store_seen.failed",
            fmt::format("uid={} error={}", uid, answers.front().error().debug()));
        if (!lost()) note_seen_refused(items, answers.front().error());
      } else {
        log("action.copy_delete.uid_store_seen.done", fmt::format("uid={}", uid));
      }
    }
    // The note's UIDNEXT, when this connection learned it earlier, may be behind what
    // another client put there since; the COPY's answer names where the copies are, and the
    // note is corrected to that before anything is flagged.
    auto correct_note = [&](std::uint32_t n) {
      if (n == note.dest_uid_next) return;
      CopyJournal now = note;
      now.dest_uid_next = n;
      drop_pending_copy(email_, note, now);
      note = std::move(now);
    };
    ImapResult<ImapSession::PipelineAnswer> copied = std::move(answers.back());
    if (!copied && destination_made(copied.error(), encoded)) {
      // Made just now: read its UIDNEXT again before the COPY goes once more.
      auto n = read_dest_uid_next(session(), encoded);
      if (!n) {
        drop_pending_copy(email_, note);
        return fail(n.error());
      }
      correct_note(*n);
      copied = std::move(session().pipeline({lines.back()}).back());
    }
    held_.dest_uid_next.erase(dest);
    // UIDVALIDITY announced with the answer: the UIDs of this batch name nothing any more.
    // A copy that landed stays; the note is dropped at the next use, and the message is
    // found under its new UID.
    if (validity_changed()) return fail("Could not locate message in mailbox: the mailbox's UIDVALIDITY changed");
    // A copy whose answer was lost may have been made: it is not sent again, and its note
    // stays for the next use to settle.
    if (!copied) {
      if (!lost()) drop_pending_copy(email_, note);
      return failf("UID COPY to {}: {}", dest, copied.error().debug());
    }
    std::vector<std::uint32_t> landed;
    if (auto cu = parse_copyuid(copied->done_text)) {
      std::uint32_t top = 0, low = 0xffffffffu;
      for (auto [src, dst] : cu->pairs) {
        if (std::binary_search(chunk.ids.begin(), chunk.ids.end(), src)) landed.push_back(src);
        top = std::max(top, dst);
        low = std::min(low, dst);
      }
      if (!cu->pairs.empty()) correct_note(low);
      if (top > 0 && top < 0xffffffffu) held_.dest_uid_next[dest] = top + 1;
      std::sort(landed.begin(), landed.end());
      landed.erase(std::unique(landed.begin(), landed.end()), landed.end());
    } else if (has_uidplus()) {
      // A server with UIDPLUS that names no copy. A UID at or past the UIDNEXT this
      // connection knows was not in its view (mail that came since): not copied. Of the
      // others, what is still in INBOX was copied; the rest had gone.
      std::vector<std::uint32_t> known;
      for (auto u : chunk.ids)
        if (!held_.inbox->uid_next || u < *held_.inbox->uid_next) known.push_back(u);
      if (!known.empty()) {
        auto still = look_up(session(), known, false);
        if (validity_changed()) return fail("Could not locate message in mailbox: the mailbox's UIDVALIDITY changed");
        if (!still) return failf("UID COPY to {}: {}", dest, still.error().debug());
        landed = std::move(still->present);
      }
    } else {
      landed = chunk.ids;  // found present just before
    }
    // Nothing copied: the destination's UIDNEXT is still what the note says.
    if (landed.empty()) held_.dest_uid_next.emplace(dest, note.dest_uid_next);
    std::set_difference(chunk.ids.begin(), chunk.ids.end(), landed.begin(), landed.end(),
                        std::back_inserter(not_copied));
    log("action.copy_delete.uid_copy.done",
        fmt::format("uid={} folder={} not_copied={}", join_id_set(landed), dest, join_id_set(not_copied)));
    if (landed.empty()) {
      drop_pending_copy(email_, note);
      return {};
    }
    Status removed;
    left_flagged_ = false;
    for (const auto& part : split_id_set(landed))
      if (removed = remove_copied(part); !removed) break;
    if (removed && !left_flagged_) drop_pending_copy(email_, note);
    return removed;
  }
};

}  // namespace

void HeldConnection::reset() {
  conn.close();
  conn = ImapConnection{};
  caps.reset();
  inbox.reset();
  listed.reset();
  dest_uid_next.clear();
}

bool same_batch(const ActionArgs& a, const ActionArgs& b) {
  return a.email == b.email && a.password == b.password && a.provider == b.provider && a.action == b.action &&
         a.folder == b.folder && a.label == b.label && a.mark_as_read == b.mark_as_read;
}

std::vector<ActionOutcome> apply_actions(HeldConnection& held, const std::vector<ActionArgs>& batch) {
  if (batch.empty()) return {};
  if (held.conn.session.is_open() && (held.email != batch.front().email || held.password != batch.front().password))
    held.reset();
  return BatchRun(held, batch).run();
}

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
    // A refused or lost search says nothing about the message: it is a failure in the
    // server's words, never "not there" (which would drop the message from a plan).
    log_stage("action.search_by_message_id_error", std::nullopt, email, fmt::format("error={}", found.error().debug()));
    return failf("UID SEARCH failed: {}", found.error().debug());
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
  HeldConnection held;
  auto out = apply_actions(held, {args});
  held.reset();
  if (out.front().kind == ActionOutcome::Kind::Done) return {};
  return fail(out.front().error);
}

}  // namespace tovrand::imap
