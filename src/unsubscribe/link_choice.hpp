#pragma once
// The model's choice among a message's unsubscribe links. The model answers with an index
// into a numbered list, never a URL of its own; every unusable answer falls back to the
// first candidate, so the choice fails only when there is no web link at all.
#include <string>
#include <vector>

#include "ai/ai.hpp"

namespace tovrand::unsub {

struct LinkChoice {
  std::string url;
  std::string reason;
};

std::vector<std::string> keep_http_links(const std::vector<std::string>& links);
std::string format_link_candidates(const std::vector<std::string>& candidates);
// The prompt; `token` is the fresh marker token of the untrusted block.
std::string build_link_choice_prompt(const std::string& from, const std::string& subject,
                                     const std::vector<std::string>& candidates, const std::string& token);
// Reads a reply (or the model's error) into a choice among the candidates, logging as it
// goes; fails only when the model answered that no candidate suits.
Result<LinkChoice> choose_from_reply(const Result<std::string>& reply, const std::vector<std::string>& candidates);
Task<Result<LinkChoice>> select_unsubscribe_link(std::vector<std::string> links, std::string from, std::string subject,
                                                 ModelConfigInput config);

}  // namespace tovrand::unsub
