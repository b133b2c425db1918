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
