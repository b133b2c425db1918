#pragma once
// The fake model server's keyword mode: instead of one fixed reply, each prompt the page or
// the native side sends is recognised by its opening instruction and answered in the JSON
// that prompt asks for, judged from keywords of the message inside the untrusted markers
// (newsletter, marketing, personal, cold pitch, spam, a request that needs a reply, ...).
// Good enough to watch the real window classify, act and write briefings; it is not a model.
#include <optional>
#include <string>

namespace tovrand::test {

// The reply text for a prompt, or none when the prompt is not one the mode knows (the server
// then answers its configured reply text).
std::optional<std::string> keyword_model_reply(const std::string& prompt);

}  // namespace tovrand::test
