// One prompt, one user message, one reply text. Each call builds its own client and keeps
// nothing between calls; the only retry is OpenAI's refusal of reasoning_effort.
#include <atomic>

#include "ai/ai.hpp"
#include "config/settings.hpp"
#include "util/http.hpp"

namespace tovrand {

namespace {

std::atomic<long> g_connect_timeout_ms{15'000};
std::atomic<long> g_total_timeout_ms{60'000};

enum class Provider { Anthropic, OpenAI, Ollama };

struct Plan {
  Provider provider;
  std::string name;  // "Anthropic", "OpenAI", "Ollama": the prefix of every message
  HttpRequest request;
};

std::string endpoint(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// A key that would end a header line early could smuggle headers or a second request.
bool header_value_usable(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Json user_messages(const std::string& prompt) {
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = prompt;
  return Json::array({msg});
}

HttpRequest post_json(std::string url, const Json& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("content-type", "application/json");
  r.body = dump_json(body);
  r.connect_timeout_ms = g_connect_timeout_ms.load();
  r.total_timeout_ms = g_total_timeout_ms.load();
  return r;
}

Result<Plan> plan_request(const ModelConfigInput& c, const std::string& prompt) {
  const Settings& s = settings();
  if (c.provider == "anthropic") {
    if (!header_value_usable(c.api_key)) return fail("Anthropic request failed: invalid header value for x-api-key");
    Json body = Json::object();
    body["model"] = c.model;
    body["max_tokens"] = 300;
    body["messages"] = user_messages(prompt);
    HttpRequest r = post_json(endpoint(s.anthropic_api_base, "/v1/messages"), body);
    r.headers.emplace_back("x-api-key", c.api_key);
    r.headers.emplace_back("anthropic-version", "2023-06-01");
    return Plan{Provider::Anthropic, "Anthropic", std::move(r)};
  }
  if (c.provider == "openai") {
    if (!header_value_usable(c.api_key)) return fail("OpenAI request failed: invalid header value for Authorization");
    Json body = Json::object();
    body["model"] = c.model;
    body["messages"] = user_messages(prompt);
    if (c.model.starts_with("gpt-5")) {
      body["max_completion_tokens"] = 4000;
      body["reasoning_effort"] = "low";
    } else {
      body["max_tokens"] = 300;
    }
    HttpRequest r = post_json(endpoint(s.openai_api_base, "/v1/chat/completions"), body);
    r.headers.emplace_back("Authorization", "Bearer " + c.api_key);
    return Plan{Provider::OpenAI, "OpenAI", std::move(r)};
  }
  if (c.provider == "ollama") {
    Json body = Json::object();
    body["model"] = c.ollama_model;
    body["prompt"] = prompt;
    body["stream"] = false;
    return Plan{Provider::Ollama, "Ollama", post_json(endpoint(s.ollama_base, "/api/generate"), body)};
  }
  return failf("Unsupported model provider: {}", c.provider);
}

// A failed connection names the address it tried (a local server that is not running is
// recognised by its port).
std::string transport_failure(const Plan& p, const std::string& why) {
  return fmt::format("{} request failed: error sending request for url ({}): {}", p.name, p.request.url, why);
}

bool wants_reasoning_retry(const Plan& p, const HttpResponse& r) {
  return p.provider == Provider::OpenAI && r.status == 400 && r.body.find("reasoning_effort") != std::string::npos;
}

HttpRequest without_reasoning_effort(const HttpRequest& first) {
  HttpRequest again = first;
  // Our own request body, built just above: it always reads back.
  Json body = parse_json_strict(first.body).value_or(Json::object());
  body.erase("reasoning_effort");
  again.body = dump_json(body);
  return again;
}

// How much of an answer that is not JSON goes into the error text: enough to recognise a
// proxy's error page or a wrong endpoint, never a whole hostile body.
constexpr std::size_t kShownAnswerBytes = 500;

std::string shown_answer(std::string_view body) {
  if (body.size() <= kShownAnswerBytes) return std::string(body);
  std::size_t n = kShownAnswerBytes;
  // Back up to a character boundary so the text stays UTF-8.
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return std::string(body.substr(0, n)) + "…";
}

// The reply text at a path of members and first elements; anything else reads as "".
std::string reply_text(Provider p, const Json& root) {
  const Json* v = &root;
  auto member = [&](const char* name) {
    if (v && v->is_object()) {
      auto it = v->find(name);
      v = it == v->end() ? nullptr : &*it;
    } else {
      v = nullptr;
    }
  };
  auto first = [&] { v = (v && v->is_array() && !v->empty()) ? &(*v)[0] : nullptr; };
  switch (p) {
    case Provider::Anthropic: member("content"); first(); member("text"); break;
    case Provider::OpenAI: member("choices"); first(); member("message"); member("content"); break;
    case Provider::Ollama: member("response"); break;
  }
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> finish(const Plan& p, const HttpResponse& r) {
  if (!r.ok()) return failf("{} {}: {}", p.name, r.status_line(), r.body);
  // The strict reader is linear in the answer; the ordered map's own parse is quadratic
  // in the members of one object.
  auto root = parse_json_strict(r.body);
  if (!root) return failf("Parse {} response: {}: {}", p.name, root.error(), shown_answer(r.body));
  return reply_text(p.provider, *root);
}

}  // namespace

void set_model_request_timeouts(long connect_ms, long total_ms) {
  g_connect_timeout_ms = connect_ms;
  g_total_timeout_ms = total_ms;
}

Task<Result<std::string>> request_completion(ModelConfigInput config, std::string prompt) {
  auto plan = plan_request(config, prompt);
  if (!plan) co_return fail(plan.error());
  HttpClient client;
  HttpRequest first = plan->request;
  auto resp = co_await client.send_async(std::move(first));
  if (!resp) co_return fail(transport_failure(*plan, resp.error()));
  if (wants_reasoning_retry(*plan, *resp)) {
    HttpRequest again = without_reasoning_effort(plan->request);
    resp = co_await client.send_async(std::move(again));
    if (!resp) co_return fail(transport_failure(*plan, resp.error()));
  }
  co_return finish(*plan, *resp);
}

}  // namespace tovrand
