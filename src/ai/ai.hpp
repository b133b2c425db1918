#pragma once
// Native model requests: the one completion call the native side makes (model validation
// and the unsubscribe link choice), the model settings as the page passes them, and the
// two model commands (validate_model_config, list_openai_models).
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// The page's model settings as the native side reads them. Nothing is trimmed or checked
// on reading; the callers do that.
struct ModelConfigInput {
  std::string provider;  // "openai", "anthropic" or "ollama", exact
  std::string api_key;
  std::string model;
  std::string ollama_model;
};

// Reads the record from an object (other members ignored) or an array of four strings.
Result<ModelConfigInput> read_model_config_input(const Json& value);
// The same reader in the form the command table takes for a record argument.
Status check_model_config_input(const Json& value);

// Sends `prompt` as the single user message to the configured provider and gives the
// reply text (possibly empty: that is not an error here), or one English message.
Task<Result<std::string>> request_completion(ModelConfigInput config, std::string prompt);

// Tests only: the connect and total time-outs of model requests (defaults 15 s and 60 s).
void set_model_request_timeouts(long connect_ms, long total_ms);

}  // namespace tovrand
