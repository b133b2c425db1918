// Helpers of the mailbox-changing operations: UID chunks and the guarded EXPUNGE.
#include <algorithm>

#include "imap/internal.hpp"

namespace tovrand::imap {

std::vector<std::vector<std::uint32_t>> uid_chunks(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < uids.size(); i += kUidChunk)
    out.emplace_back(uids.begin() + static_cast<std::ptrdiff_t>(i),
                     uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kUidChunk)));
  return out;
}

bool keeps_keywords(const MailboxStatus& status) {
  return std::find(status.permanent_flags.begin(), status.permanent_flags.end(), "\\*") !=
         status.permanent_flags.end();
}

std::string deleted_after_copy(bool keyword) {
  return keyword ? fmt::format("+FLAGS (\\Deleted {})", kCopiedKeyword) : std::string("+FLAGS (\\Deleted)");
}

ImapResult<Presence> look_up(ImapSession& session, const std::vector<std::uint32_t>& asked, bool with_copied,
                             bool news) {
  std::vector<std::string> lines;
  if (news) lines.push_back("NOOP");
  const auto chunks = split_id_set(asked);
  for (const auto& chunk : chunks) {
    lines.push_back(fmt::format("UID SEARCH UID {}", chunk.set));
    if (with_copied) lines.push_back(fmt::format("UID SEARCH UID {} DELETED KEYWORD {}", chunk.set, kCopiedKeyword));
  }
  auto answers = session.pipeline(lines);
  Presence out;
  std::size_t i = news ? 1 : 0;  // a refused NOOP changes nothing the searches rely on
  auto keep_asked = [&](const std::vector<std::uint32_t>& found, std::vector<std::uint32_t>& into) {
    for (auto u : found)
      if (std::binary_search(asked.begin(), asked.end(), u)) into.push_back(u);
  };
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    if (!answers[i]) return std::unexpected(answers[i].error());
    keep_asked(*answers[i++], out.present);
    if (with_copied) {
      if (!answers[i]) return std::unexpected(answers[i].error());
      keep_asked(*answers[i++], out.copied);
    }
  }
  for (auto* v : {&out.present, &out.copied}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  return out;
}

ImapResult<ExpungeOutcome> expunge_if_only_ours(ImapSession& session, const std::vector<std::uint32_t>& ours) {
  ExpungeOutcome out;
  auto deleted = session.uid_search("DELETED");
  if (!deleted) {
    out.kind = ExpungeOutcome::Kind::CheckFailed;
    out.check_error = deleted.error();
    return out;
  }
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
