// The model commands of the AI Model settings: proving a configuration with a test prompt,
// and listing the models an OpenAI key may use for the model picker.
#include "accounts/text.hpp"
#include "ai/ai.hpp"
#include "app/dispatch.hpp"
#include "config/settings.hpp"
#include "util/http.hpp"

namespace tovrand {

namespace {

constexpr std::string_view kTestPrompt = "Reply with exactly: OK.";

Task<CommandResult> validate_model_config(CommandContext c) {
  auto config = read_model_config_input(c.args.rec("config"));
  if (!config) co_return std::unexpected(CommandError(config.error()));
  if (config->provider != "ollama") {
    if (is_blank(config->api_key)) co_return std::unexpected(CommandError("API key is required"));
    if (is_blank(config->model)) co_return std::unexpected(CommandError("Model name is required"));
  } else if (is_blank(config->ollama_model)) {
    co_return std::unexpected(CommandError("Ollama model name is required"));
  }
  auto reply = co_await request_completion(std::move(*config), std::string(kTestPrompt));
  if (!reply) co_return std::unexpected(CommandError(reply.error()));
  // Any non-blank answer proves the configuration; its wording is not compared.
  if (is_blank(*reply)) co_return std::unexpected(CommandError("Model returned an empty response"));
  co_return Json(nullptr);
}

constexpr std::string_view kUnreachable =
    "Tovrand couldn't reach OpenAI. Check your internet connection and try again.";

HttpRequest models_request(std::string_view key) {
  std::string base = settings().openai_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest r;
  r.url = base + "/v1/models";
  r.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  return r;
}

// The answer's string ids in order; the page filters and sorts them.
Result<Json> model_ids(const HttpResponse& r) {
  // The body of a refusal may echo part of the key: it is never shown.
  if (!r.ok()) return failf("OpenAI rejected this API key while loading models ({}).", r.status_line());
  // Read linearly: the ordered map's own parse is quadratic in the members of one object.
  auto parsed = parse_json_strict(r.body);
  if (!parsed) return fail("OpenAI returned an unreadable model list.");
  const Json& root = *parsed;
  Json ids = Json::array();
  if (!root.is_object()) return ids;
  auto data = root.find("data");
  if (data == root.end() || !data->is_array()) return ids;
  for (auto& m : *data) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    if (id != m.end() && id->is_string()) ids.push_back(*id);
  }
  return ids;
}

Task<CommandResult> list_openai_models(CommandContext c) {
  const std::string raw = c.args.str("apiKey");
  const std::string key(trim_unicode_whitespace(raw));
  if (key.empty()) co_return std::unexpected(CommandError("API key is required"));
  // A key that would break the header line cannot be sent at all.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return std::unexpected(CommandError(std::string(kUnreachable)));
  HttpClient client;
  auto resp = co_await client.send_async(models_request(key));
  if (!resp) co_return std::unexpected(CommandError(std::string(kUnreachable)));
  auto ids = model_ids(*resp);
  if (!ids) co_return std::unexpected(CommandError(ids.error()));
  co_return std::move(*ids);
}

void register_model_commands(CommandTable& t) {
  t.add_async("validate_model_config", {record("config", check_model_config_input)}, validate_model_config);
  t.add_async("list_openai_models", {req("apiKey", ArgType::String)}, list_openai_models);
}

const CommandRegistrar reg(register_model_commands);

}  // namespace
}  // namespace tovrand
