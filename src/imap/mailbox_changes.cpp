// Helpers of the mailbox-changing operations: UID chunks and the guarded EXPUNGE.
#include <algorithm>

#include "imap/internal.hpp"
#include "imap/tokenizer.hpp"

namespace tovrand::imap {

// Splits UID lists for bulk changes, looks up which messages the mailbox still holds, and expunges
// only when no one else's message would go with it. The lookup and the expunge test membership by
// binary search, so the lists they are given must be ascending; uid_chunks sorts its own copy
// instead. With chunks of 500, 1200 UIDs become 500, 500 and 200, and an empty list gives no
// chunks.
std::vector<std::vector<std::uint32_t>> uid_chunks(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < uids.size(); i += kUidChunk)
    out.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(i),
                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kUidChunk)));
  return out;
}

// The entry \* among the permanent flags is how an IMAP server says that clients may create new
// keywords in this mailbox.
bool keeps_keywords(const MailboxStatus& status) {
  return std::find(status.permanent_flags.begin(), status.permanent_flags.end(), "\\*") !=
         status.permanent_flags.end();
}

std::string deleted_after_copy(bool keyword) {
  return keyword ? fmt::format("+FLAGS (\\Deleted {})", kCopiedKeyword) : std::string("+FLAGS (\\Deleted)");
}

ImapResult<Presence> look_up(ImapSession& session, const std::vector<std::uint32_t>& asked, bool with_copied,
                             const std::vector<std::string>& also) {
  Presence out;
  // Drops UIDs nobody asked for, since a server may send untagged data about other messages at any
  // time.
  auto keep = [&](std::uint32_t u, std::vector<std::uint32_t>& into) {
    if (std::binary_search(asked.begin(), asked.end(), u)) into.push_back(u);
  };
  const auto chunks = split_id_set(asked);
  std::vector<std::string> lines;
  for (const auto& chunk : chunks)
    lines.push_back(with_copied ? fmt::format("UID FETCH {} (UID FLAGS)", chunk.set)
                                : fmt::format("UID SEARCH UID {}", chunk.set));
  auto take = [&](const ImapSession::PipelineAnswer& a) {
    for (auto u : a.search) keep(u, out.present);
    // Presence and flags in one answer, each FETCH naming its UID.
    for (const auto& r : a.fetched) {
      // Without a UID the answer cannot be matched to a message.
      if (!r.uid) continue;
      keep(*r.uid, out.present);
      auto has = [&](std::string_view f) {
        // IMAP flag names are case-insensitive, so \DELETED counts as well.
        return std::any_of(r.flags.begin(), r.flags.end(), [&](const std::string& x) { return tok::iequals(x, f); });
      };
      // Both marks are required: \Deleted alone may come from another client and proves no copy.
      if (has("\\Deleted") && has(kCopiedKeyword)) keep(*r.uid, out.copied);
    }
    out.other.insert(out.other.end(), a.other.begin(), a.other.end());
  };
  if (!with_copied && chunks.size() > 1) {
    // Bare SEARCH answers name no command: searches go one at a time.
    for (const auto& line : lines) {
      auto a = session.pipeline({line});
      if (!a.front()) return std::unexpected(a.front().error());
      take(*a.front());
    }
  } else {
    // The first n answers belong to the lookup itself. A failure there ends the call, while a
    // failed line from `also` is skipped and simply adds nothing to `other`.
    const std::size_t n = lines.size();
    lines.insert(lines.end(), also.begin(), also.end());
    auto answers = session.pipeline(lines);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (answers[i])
        take(*answers[i]);
      else if (i < n)
        return std::unexpected(answers[i].error());
    }
  }
  // The same message can be reported more than once, so both lists are sorted and made unique.
  for (auto* v : {&out.present, &out.copied}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return out;
}

ImapResult<ExpungeOutcome> expunge_if_only_ours(ImapSession& session, const std::vector<std::uint32_t>& ours) {
  ExpungeOutcome out;
  auto deleted = session.uid_search("DELETED");
  // A failed search is an outcome, not an error of this function: nothing has been expunged, and
  // the caller gets the reason in check_error.
  if (!deleted) {
    out.kind = ExpungeOutcome::Kind::CheckFailed;
    out.check_error = deleted.error();
    return out;
  }
  // With ours {5, 9} and flagged {5, 7, 9}, others becomes {7} and the EXPUNGE is not sent.
  for (auto u : *deleted)
    if (!std::binary_search(ours.begin(), ours.end(), u)) out.others.push_back(u);
  if (!out.others.empty()) {
    out.kind = ExpungeOutcome::Kind::LeftFlagged;
    return out;
  }
  if (auto e = session.expunge(); !e) return std::unexpected(e.error());
  out.kind = ExpungeOutcome::Kind::Expunged;
  return out;
}

}  // namespace tovrand::imap
