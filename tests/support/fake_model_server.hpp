#pragma once
// A fake of the three model services on 127.0.0.1, answering like the real ones:
//   Anthropic  POST /v1/messages            (x-api-key, anthropic-version)
//   OpenAI     POST /v1/chat/completions    (Bearer key; gpt-5 models and reasoning_effort)
//              GET  /v1/models
//   Ollama     POST /api/generate           ("stream": false gives one JSON object)
// with their JSON replies and error bodies, CORS preflights as the services answer them
// (Ollama checks the Origin), and a control path for tests in other processes:
//   POST /__control/script   {route, status?, body?, text?, retryAfter?, delayMs?}
//   POST /__control/reset    forget scripts, requests and settings
//   POST /__control/config   {validKey?, models?, rejectReasoningEffort?, replyText?, latencyMs?,
//                             dohListed?, classify?}; latencyMs delays every unscripted model answer,
//                             classify (true/false) turns the keyword mode on or off
//   GET  /__control/requests every recorded model request {method, path, headers, body}
// and a public DNS-over-HTTPS resolver's JSON interface, GET /dns-query?name=&type=A, for the
// domain block list: names under a domain of config {dohListed: [...]} answer 127.0.1.2,
// others NXDOMAIN; a scripted "doh" answer gives an error status or a stall (delayMs).
// Routes: "anthropic", "openai", "models", "ollama", "doh". A scripted answer is used once, in
// order; without one the route answers from its defaults: the reply text ("OK"), or in the
// keyword mode (support/fake_model_server_keywords.hpp) an answer to what the prompt asks.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace tovrand::test {

struct ScriptedAnswer {
  int status = 200;
  std::optional<std::string> body;  // raw body; none: the route's normal answer
  std::optional<std::string> text;  // reply text inside the normal answer
  std::optional<std::string> retry_after;
  int delay_ms = 0;
};

// How unscripted prompts are answered: always the reply text, or by the keyword mode.
enum class ModelReplies { fixed, keywords };

class FakeModelServer {
 public:
  // A reset returns to the replies given here.
  explicit FakeModelServer(ModelReplies replies = ModelReplies::fixed);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;

  std::string base_url() const;
  std::uint16_t port() const;
  // Points anthropicApiBase, openaiApiBase and ollamaBase of the settings here.
  void use_in_settings() const;
  // Points dohResolverBase here too: the block-list lookups go to this server.
  void use_as_resolver() const;

  void script(const std::string& route, ScriptedAnswer a);
  // Only this key is accepted (empty: any non-empty key).
  void set_valid_key(std::string key);
  void set_models(std::vector<std::string> ids);
  // Models that refuse "reasoning_effort" with a 400 naming it.
  void reject_reasoning_effort(std::string model);
  void set_reply_text(std::string text);
  void set_replies(ModelReplies replies);
  void reset();

  // Model requests in order (control requests are not recorded).
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(const std::string& path) const;

  struct State;

 private:
  static FakeResponse route(const std::weak_ptr<State>& weak, const FakeRequest& req);
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> http_;
};

}  // namespace tovrand::test
