/*
 * Imitates the HTTP interfaces of Anthropic, OpenAI and Ollama, and a DNS resolver's JSON
 * interface, for tests. A request first passes the control paths, which read or change the shared
 * State; other known paths are logged, matched with the next scripted answer for their route, and
 * handed to that service's function, which checks the request as the service would and builds the
 * answer. Scripted status, text, body and delay are then laid over the result. Tests in the same
 * process use the setters, others the control paths, and both change the same State under its
 * mutex.
 */
#include "support/fake_model_server.hpp"

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "support/fake_model_server_keywords.hpp"
#include "util/http.hpp"

namespace tovrand::test {

using nlohmann::json;

// `mu` guards the fields below, since requests arrive on several connection threads while a test
// changes the setup. next() and reset() lock it themselves, so a caller that already holds it
// would deadlock.
struct FakeModelServer::State {
  std::mutex mu;
  std::map<std::string, std::deque<ScriptedAnswer>> scripts;
  std::string valid_key;
  std::vector<std::string> models = {"gpt-5-mini", "gpt-5", "gpt-4o", "gpt-4o-mini"};
  std::set<std::string> reject_reasoning;
  std::string reply_text = "OK";
  std::set<std::string> doh_listed;
  int latency_ms = 0;
  // The mode given to the constructor, kept apart from `replies` so that reset() can go back to
  // it.
  ModelReplies launched_replies = ModelReplies::fixed;
  ModelReplies replies = ModelReplies::fixed;
  std::vector<FakeRequest> log;

  // Takes the oldest scripted answer off the route's queue, so one script serves one request and
  // two scripts are used in the order they were added. Gives nullopt when nothing is queued, and
  // the normal answer applies.
  std::optional<ScriptedAnswer> next(const std::string& route) {
    std::lock_guard lk(mu);
    auto& q = scripts[route];
    if (q.empty()) return std::nullopt;
    ScriptedAnswer a = q.front();
    q.pop_front();
    return a;
  }
  // Puts back the starting values. The model list is spelled out here as well as in the field's
  // initialiser, so the two must be changed together.
  void reset() {
    std::lock_guard lk(mu);
    scripts.clear();
    valid_key.clear();
    models = {"gpt-5-mini", "gpt-5", "gpt-4o", "gpt-4o-mini"};
    reject_reasoning.clear();
    reply_text = "OK";
    doh_listed.clear();
    latency_ms = 0;
    replies = launched_replies;
    log.clear();
  }
};

namespace {

constexpr const char* kControl = "/__control/";

// Compares the whole path, which comes without its query, so "/dns-query?name=x" is still "doh".
// The names returned are also the keys of the script queues; an empty result leads to a 404.
std::string route_of(const std::string& path) {
  if (path == "/v1/messages") return "anthropic";
  if (path == "/v1/chat/completions") return "openai";
  if (path == "/v1/models") return "models";
  if (path == "/api/generate") return "ollama";
  if (path == "/dns-query") return "doh";
  return "";
}

FakeResponse answer(int status, const json& body) { return FakeResponse{status, body.dump()}; }

json anthropic_error(const std::string& type, const std::string& message) {
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}
// `param` and `code` are JSON values rather than strings, so that nullptr is written as null, as
// clients of this interface expect for errors tied to no parameter.
json openai_error(const std::string& message, const std::string& type, json param, json code) {
  return json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}};
}

// What a local Ollama admits by default: loopback origins on any port and the schemes of
// desktop web views.
bool ollama_origin_allowed(const std::string& origin) {
  // A request without an Origin header does not come from a page's cross-origin call and is let
  // through.
  if (origin.empty()) return true;
  for (const char* p : {"http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1",
                        "http://0.0.0.0", "https://0.0.0.0"}) {
    std::string s = p;
    if (origin == s || origin.starts_with(s + ":")) return true;
  }
  for (const char* scheme : {"app://", "file://", "tauri://", "vscode-webview://"})
    if (origin.starts_with(scheme)) return true;
  return false;
}

void add_header(FakeResponse& r, std::string name, std::string value) { r.headers.emplace_back(std::move(name), std::move(value)); }

FakeResponse preflight(const FakeRequest& req, const std::string& route) {
  const std::string origin = req.header("Origin");
  FakeResponse r{204, ""};
  r.content_type = "text/plain";
  if (route == "ollama") {
    // The refusal carries no Access-Control-Allow-Origin, so the browser blocks the real request
    // as well.
    if (!ollama_origin_allowed(origin)) return FakeResponse{403, "", "text/plain"};
    add_header(r, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  } else {
    add_header(r, "Access-Control-Allow-Origin", "*");
  }
  add_header(r, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // The headers the browser asks for are echoed back, so a client may send a new header without a
  // change here.
  std::string asked = req.header("Access-Control-Request-Headers");
  add_header(r, "Access-Control-Allow-Headers", asked.empty() ? "*" : asked);
  add_header(r, "Access-Control-Max-Age", "86400");
  return r;
}

// Malformed text gives nullopt instead of an exception. Valid JSON need not be an object ("5" and
// "[]" parse too), so callers check is_object() before they look up fields.
std::optional<json> parse_body(const std::string& body) {
  try {
    return json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds the error body in the shape of the route's service for a scripted failure that has no
// body of its own. Statuses without a special case fall through: 503 becomes "api_error" for
// Anthropic and "server_error" for OpenAI, while 404 for OpenAI keeps the plain reason phrase.
json error_body(const std::string& route, int status) {
  std::string reason(http_reason_phrase(status));
  if (route == "anthropic") {
    std::string type = status == 400 ? "invalid_request_error" : status == 401 ? "authentication_error"
                     : status == 403 ? "permission_error" : status == 404 ? "not_found_error"
                     : status == 413 ? "request_too_large" : status == 429 ? "rate_limit_error"
                     : status == 529 ? "overloaded_error" : "api_error";
    std::string message = status == 429 ? "Number of request tokens has exceeded your per-minute rate limit"
                        : status == 529 ? "Overloaded" : reason;
    return anthropic_error(type, message);
  }
  if (route == "ollama") return json{{"error", reason}};
  if (status == 429)
    return openai_error("Rate limit reached for requests. Please try again later.", "requests", nullptr,
                        "rate_limit_exceeded");
  if (status >= 500)
    return openai_error("The server had an error while processing your request. Sorry about that!", "server_error",
                        nullptr, nullptr);
  return openai_error(reason, "invalid_request_error", nullptr, nullptr);
}

// A copy of the settings one request needs, taken under the lock so that the service functions run
// without it and see one consistent state. It is filled by position in route(), so the order of
// the fields must match there.
struct Defaults {
  std::string valid_key;
  std::vector<std::string> models;
  std::set<std::string> reject_reasoning;
  std::string reply_text;
  ModelReplies replies = ModelReplies::fixed;
};

// The text of the last user message (Anthropic and OpenAI: a string or text blocks) or of
// Ollama's "prompt".
std::string prompt_of(const std::string& route, const std::string& raw) {
  // Gives an empty string when the body is not a JSON object or has no messages, since this runs
  // before the service function has checked the request.
  auto body = parse_body(raw);
  if (!body || !body->is_object()) return "";
  if (route == "ollama") return body->value("prompt", "");
  auto messages = body->find("messages");
  if (messages == body->end() || !messages->is_array() || messages->empty()) return "";
  const json& content = messages->back().value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // Text blocks are joined without a separator, so "a" and "b" give "ab"; blocks of other types,
  // such as images, are skipped.
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
  return text;
}

// With no valid key set, a key of whatever text passes so long as it is not empty. Once one is
// set, it must match exactly.
bool key_ok(const Defaults& d, const std::string& key) { return !key.empty() && (d.valid_key.empty() || key == d.valid_key); }

FakeResponse anthropic(const FakeRequest& req, const Defaults& d, const std::string& text) {
  // The first failed check decides the answer: method, browser opt-in, key, version header, body,
  // then required fields. A request with both a bad key and a missing model therefore gets 401,
  // not 400.
  if (req.method != "POST") return answer(405, anthropic_error("invalid_request_error", "Method Not Allowed"));
  // Browsers must opt in to calling the API directly.
  if (!req.header("Origin").empty() && req.header("anthropic-dangerous-direct-browser-access") != "true")
    return answer(401, anthropic_error("authentication_error",
                                       "CORS requests must set 'anthropic-dangerous-direct-browser-access' header"));
  const std::string key = req.header("x-api-key");
  if (key.empty()) return answer(401, anthropic_error("authentication_error", "x-api-key header is required"));
  if (!key_ok(d, key)) return answer(401, anthropic_error("authentication_error", "invalid x-api-key"));
  if (req.header("anthropic-version").empty())
    return answer(400, anthropic_error("invalid_request_error", "anthropic-version: header is required"));
  auto body = parse_body(req.body);
  if (!body || !body->is_object())
    return answer(400, anthropic_error("invalid_request_error", "There was an error parsing the body of your request."));
  if (!body->contains("model")) return answer(400, anthropic_error("invalid_request_error", "model: Field required"));
  if (!body->contains("max_tokens")) return answer(400, anthropic_error("invalid_request_error", "max_tokens: Field required"));
  if (!body->contains("messages")) return answer(400, anthropic_error("invalid_request_error", "messages: Field required"));
  // Id and token counts are constants, so the answer varies with the model and the text alone.
  json out = {{"id", "msg_01FakeModelServer"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", (*body)["model"]},
              {"content", json::array({{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
  return answer(200, out);
}

// Shared by the chat and model list routes. `refusal` is filled in when the result is false and
// left untouched otherwise.
bool openai_auth(const FakeRequest& req, const Defaults& d, FakeResponse& refusal) {
  std::string auth = req.header("Authorization");
  // "Bearer " is 7 characters long, so a header of exactly that size carries an empty key.
  if (!auth.starts_with("Bearer ") || auth.size() == 7) {
    refusal = answer(401, openai_error("You didn't provide an API key. You need to provide your API key in an "
                                       "Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).",
                                       "invalid_request_error", nullptr, nullptr));
    return false;
  }
  std::string key = auth.substr(7);
  if (!key_ok(d, key)) {
    // Shows the first and last four characters, so "abcdefghijkl" appears as "abcd*****ijkl". A
    // key of eight characters or fewer is masked whole, because its two ends would reveal all of
    // it.
    std::string shown = key.size() > 8 ? key.substr(0, 4) + "*****" + key.substr(key.size() - 4) : "*****";
    refusal = answer(401, openai_error("Incorrect API key provided: " + shown +
                                           ". You can find your API key at https://platform.openai.com/account/api-keys.",
                                       "invalid_request_error", nullptr, "invalid_api_key"));
    return false;
  }
  return true;
}

FakeResponse openai(const FakeRequest& req, const Defaults& d, const std::string& text) {
  if (req.method != "POST") return answer(405, openai_error("Method Not Allowed", "invalid_request_error", nullptr, nullptr));
  FakeResponse refusal;
  if (!openai_auth(req, d, refusal)) return refusal;
  auto body = parse_body(req.body);
  if (!body || !body->is_object())
    return answer(400, openai_error("We could not parse the JSON body of your request.", "invalid_request_error",
                                    nullptr, nullptr));
  std::string model = body->value("model", "");
  // The name is not looked up in the configured model list, so a model missing from /v1/models
  // still gets an answer here.
  if (model.empty()) return answer(400, openai_error("you must provide a model parameter", "invalid_request_error", nullptr, nullptr));
  // Decided by prefix: "gpt-5-mini" counts as a reasoning model and "gpt-4o" does not. The
  // parameter checks below depend on it.
  const bool reasoning = model.starts_with("gpt-5");
  if (reasoning && body->contains("max_tokens"))
    return answer(400, openai_error("Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                                    "'max_completion_tokens' instead.",
                                    "invalid_request_error", "max_tokens", "unsupported_parameter"));
  // JSON numbers compare by value, so 1 and 1.0 both pass while 0 and 0.7 are refused. Leaving the
  // parameter out is accepted too.
  if (reasoning && body->contains("temperature") && (*body)["temperature"] != 1)
    return answer(400, openai_error("Unsupported value: 'temperature' does not support 0 with this model. Only the "
                                    "default (1) value is supported.",
                                    "invalid_request_error", "temperature", "unsupported_value"));
  // Refused for models outside the gpt-5 family and for those listed in reject_reasoning, which
  // are matched by full id: listing "gpt-5" leaves "gpt-5-mini" accepting it.
  if (body->contains("reasoning_effort") && (!reasoning || d.reject_reasoning.count(model)))
    return answer(400, openai_error("Unsupported parameter: 'reasoning_effort' is not supported with this model.",
                                    "invalid_request_error", "reasoning_effort", "unsupported_parameter"));
  json out = {{"id", "chatcmpl-FakeModelServer"},
              {"object", "chat.completion"},
              {"created", 1766016000},
              {"model", model},
              {"choices", json::array({{{"index", 0},
                                        {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}},
                                        {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 4}, {"total_tokens", 24}}}};
  return answer(200, out);
}

FakeResponse models(const FakeRequest& req, const Defaults& d) {
  if (req.method != "GET") return answer(405, openai_error("Method Not Allowed", "invalid_request_error", nullptr, nullptr));
  FakeResponse refusal;
  if (!openai_auth(req, d, refusal)) return refusal;
  json data = json::array();
  // The ids keep their configured order, and an empty list gives an empty "data" array rather than
  // an error.
  for (auto& id : d.models) data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
  return answer(200, json{{"object", "list"}, {"data", data}});
}

FakeResponse ollama(const FakeRequest& req, const Defaults& d, const std::string& text) {
  if (req.method != "POST") return FakeResponse{405, "405 method not allowed", "text/plain"};
  auto body = parse_body(req.body);
  if (!body || !body->is_object()) return answer(400, json{{"error", "invalid character in request body"}});
  // There is no key check on this route; the origin was already checked in route().
  std::string model = body->value("model", "");
  if (model.empty()) return answer(400, json{{"error", "model is required"}});
  json done = {{"model", model},
               {"created_at", "2026-12-18T00:00:00.000000Z"},
               {"response", text},
               {"done", true},
               {"done_reason", "stop"},
               {"total_duration", 1200000},
               {"prompt_eval_count", 20},
               {"eval_count", 4}};
  // Without "stream": false the server streams one JSON object per line.
  if (!body->contains("stream") || (*body)["stream"] != false) {
    // The whole text goes into the first line, and the closing line has an empty response with
    // done set to true, so a client that joins the "response" fields gets the text once.
    json part = {{"model", model}, {"created_at", "2026-12-18T00:00:00.000000Z"}, {"response", text}, {"done", false}};
    json last = done;
    last["response"] = "";
    return FakeResponse{200, part.dump() + "\n" + last.dump() + "\n", "application/x-ndjson"};
  }
  (void)d;
  return answer(200, done);
}

// A public resolver's JSON interface: a listed name answers an A record in 127.0.1.0/24
// (what a block list returns), any other name NXDOMAIN; without the JSON media type in
// Accept the resolver refuses the request.
FakeResponse doh(const FakeRequest& req, const std::set<std::string>& listed) {
  if (req.method != "GET") return FakeResponse{405, R"({"error":"method not allowed"})"};
  // Looks for the media type anywhere in the header, so an Accept that lists several types passes.
  if (req.header("Accept").find("application/dns-json") == std::string::npos)
    return FakeResponse{400, R"({"error":"unsupported media type"})"};
  auto it = req.query.find("name");
  if (it == req.query.end() || it->second.empty()) return FakeResponse{400, R"({"error":"name is required"})"};
  std::string name = it->second;
  // DNS names ignore case, so the query is lowered before the comparison. The listed names are
  // compared as given and must be in lower case to match.
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool hit = false;
  for (const auto& d : listed)
    if (name == d || name.starts_with(d + ".")) hit = true;
  json question = json::array({{{"name", name}, {"type", 1}}});
  // Status carries the DNS response code: 0 for success, 3 for NXDOMAIN.
  json body = {{"Status", hit ? 0 : 3}, {"TC", false}, {"RD", true}, {"RA", true}, {"AD", false}, {"CD", false},
               {"Question", question}};
  if (hit) body["Answer"] = json::array({{{"name", name}, {"type", 1}, {"TTL", 300}, {"data", "127.0.1.2"}}});
  FakeResponse r = answer(200, body);
  r.content_type = "application/dns-json";
  return r;
}

}  // namespace

FakeModelServer::FakeModelServer(ModelReplies replies) : state_(std::make_shared<State>()) {
  state_->launched_replies = replies;
  state_->replies = replies;
  // The handler holds a weak reference, so a connection thread that outlives this object does not
  // keep the State alive.
  std::weak_ptr<State> weak = state_;
  http_ = std::make_unique<FakeHttpServer>([weak](const FakeRequest& req) -> FakeResponse {
    // A malformed control request must not take the server down with it.
    try {
      return route(weak, req);
    } catch (const std::exception& e) {
      return FakeResponse{400, json{{"error", e.what()}}.dump()};
    }
  });
}

FakeResponse FakeModelServer::route(const std::weak_ptr<State>& weak, const FakeRequest& req) {
  {
    // The strong reference lasts for the whole request, so the State cannot vanish halfway. Once
    // it is gone, late requests get 503.
    auto st = weak.lock();
    if (!st) return FakeResponse{503, "{}"};
    // Control requests are handled before the log, the scripts and the latency, so they neither
    // show up among the recorded requests nor use up an answer meant for a client.
    if (req.path.starts_with(kControl)) {
      std::string what = req.path.substr(std::string(kControl).size());
      // A missing or malformed body counts as an empty object, so "requests" and "reset" work
      // without one.
      auto body = parse_body(req.body).value_or(json::object());
      FakeResponse ok{200, "{}"};
      add_header(ok, "Access-Control-Allow-Origin", "*");
      if (what == "requests") {
        json list = json::array();
        std::lock_guard lk(st->mu);
        for (auto& r : st->log) {
          json headers = json::object();
          for (auto& [k, v] : r.headers) {
            // Header names are lowered so that a test can look them up in one spelling, whatever
            // the client sent. A repeated header keeps its last value.
            std::string lower = k;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            headers[lower] = v;
          }
          list.push_back({{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
        }
        ok.body = list.dump();
        return ok;
      }
      if (what == "reset") {
        st->reset();
        return ok;
      }
      if (what == "script" && body.is_object()) {
        // Optional parts stay unset when absent, which differs from empty: an unset body lets the
        // service build its own. For example, route "openai" with status 429 and retryAfter "2"
        // gives OpenAI's rate limit error with that retry-after header.
        ScriptedAnswer a;
        a.status = body.value("status", 200);
        if (body.contains("body") && body["body"].is_string()) a.body = body["body"].get<std::string>();
        if (body.contains("text") && body["text"].is_string()) a.text = body["text"].get<std::string>();
        if (body.contains("retryAfter") && body["retryAfter"].is_string()) a.retry_after = body["retryAfter"].get<std::string>();
        a.delay_ms = body.value("delayMs", 0);
        std::lock_guard lk(st->mu);
        st->scripts[body.value("route", "")].push_back(a);
        return ok;
      }
      if (what == "config" && body.is_object()) {
        // Fields left out keep their value. One of the wrong type throws and is answered with 400
        // by the constructor's handler, while the fields applied before it stay changed.
        std::lock_guard lk(st->mu);
        if (body.contains("validKey")) st->valid_key = body["validKey"].get<std::string>();
        if (body.contains("models")) st->models = body["models"].get<std::vector<std::string>>();
        // These names are added to the set, as are those of dohListed, whereas "models" replaces
        // its list. A reset empties both sets.
        if (body.contains("rejectReasoningEffort"))
          for (auto& m : body["rejectReasoningEffort"]) st->reject_reasoning.insert(m.get<std::string>());
        if (body.contains("replyText")) st->reply_text = body["replyText"].get<std::string>();
        if (body.contains("latencyMs")) st->latency_ms = body["latencyMs"].get<int>();
        if (body.contains("dohListed"))
          for (auto& d : body["dohListed"]) st->doh_listed.insert(d.get<std::string>());
        if (body.contains("classify"))
          st->replies = body["classify"].get<bool>() ? ModelReplies::keywords : ModelReplies::fixed;
        return ok;
      }
      return FakeResponse{404, R"({"error":"unknown control"})"};
    }
    const std::string route = route_of(req.path);
    if (route.empty()) return FakeResponse{404, R"({"error":"not found"})"};
    {
      std::lock_guard lk(st->mu);
      // Logged before the checks, so preflights and refused requests are recorded too.
      st->log.push_back(req);
    }
    // A preflight returns before a script is taken, so the scripted answer is left for the real
    // request that follows.
    if (req.method == "OPTIONS") return preflight(req, route);
    const std::string origin = req.header("Origin");
    if (route == "ollama" && !ollama_origin_allowed(origin)) return FakeResponse{403, "", "text/plain"};

    if (route == "doh") {
      std::set<std::string> listed;
      {
        std::lock_guard lk(st->mu);
        listed = st->doh_listed;
      }
      // A scripted status other than 200 stands for a failing resolver, and a scripted body
      // replaces the answer whatever the status. A script with neither leaves the normal lookup
      // result and adds its delay.
      auto scripted = st->next(route);
      FakeResponse out = scripted && scripted->status != 200
                             ? FakeResponse{scripted->status, R"({"error":"resolver failure"})"}
                             : doh(req, listed);
      if (scripted && scripted->body) out = FakeResponse{scripted->status, *scripted->body};
      if (scripted) out.delay_ms = scripted->delay_ms;
      add_header(out, "Access-Control-Allow-Origin", "*");
      return out;
    }

    // The copy is made in a scope of its own because next() locks the same mutex right after it.
    Defaults d;
    {
      std::lock_guard lk(st->mu);
      d = Defaults{st->valid_key, st->models, st->reject_reasoning, st->reply_text, st->replies};
    }
    auto scripted = st->next(route);
    // The text comes from the script if it has one, else from the keyword rules when that mode is
    // on, else from the configured reply. The configured reply also serves when the keyword rules
    // give no answer.
    std::string text = d.reply_text;
    if (scripted && scripted->text) text = *scripted->text;
    else if (d.replies == ModelReplies::keywords && route != "models")
      text = keyword_model_reply(prompt_of(route, req.body)).value_or(d.reply_text);
    FakeResponse out;
    // A scripted body skips the service function, and with it the key and field checks. Without
    // one the function runs, and its refusal outranks the scripted failure: a scripted 429 for a
    // request without a key still answers 401.
    if (scripted && scripted->body) {
      out = FakeResponse{scripted->status, *scripted->body};
      if (!parse_body(*scripted->body)) out.content_type = "text/plain";
    } else if (route == "anthropic") {
      out = anthropic(req, d, text);
    } else if (route == "openai") {
      out = openai(req, d, text);
    } else if (route == "models") {
      out = models(req, d);
    } else {
      out = ollama(req, d, text);
    }
    // A scripted failure without a body gets the service's own error body for that status.
    if (scripted && !scripted->body && scripted->status != 200 && out.status == 200)
      out = answer(scripted->status, error_body(route, scripted->status));
    // A script's delay takes the place of the general latency instead of adding to it: with a
    // latency of 200, a script sent over the control path without delayMs is answered at once.
    if (scripted) {
      if (scripted->retry_after) add_header(out, "retry-after", *scripted->retry_after);
      out.delay_ms = scripted->delay_ms;
    } else {
      std::lock_guard lk(st->mu);
      out.delay_ms = st->latency_ms;
    }
    // Added to errors as well as successes, since a page cannot read an answer that lacks the
    // header. Ollama gets the origin itself, which has passed the check above by now.
    if (route == "ollama") {
      if (!origin.empty()) add_header(out, "Access-Control-Allow-Origin", origin);
    } else {
      add_header(out, "Access-Control-Allow-Origin", "*");
    }
    return out;
  }
}

FakeModelServer::~FakeModelServer() = default;

std::string FakeModelServer::base_url() const { return http_->base_url(); }
std::uint16_t FakeModelServer::port() const { return http_->port(); }

// Changes three addresses in a copy of the current settings and stores it, so the rest is kept.
// The old values are not put back here; a test that needs them must save them first.
void FakeModelServer::use_in_settings() const {
  Settings s = settings();
  s.anthropic_api_base = base_url();
  s.openai_api_base = base_url();
  s.ollama_base = base_url();
  set_settings(s);
}

// Separate from use_in_settings(), which leaves the resolver alone. The two can be called in
// either order, as they set different fields.
void FakeModelServer::use_as_resolver() const {
  Settings s = settings();
  s.doh_resolver_base = base_url();
  set_settings(s);
}

// `route` is one of the names route_of() returns, such as "openai", not a path.
void FakeModelServer::script(const std::string& route, ScriptedAnswer a) {
  std::lock_guard lk(state_->mu);
  state_->scripts[route].push_back(std::move(a));
}
void FakeModelServer::set_valid_key(std::string key) {
  std::lock_guard lk(state_->mu);
  state_->valid_key = std::move(key);
}
// Changes what /v1/models lists.
void FakeModelServer::set_models(std::vector<std::string> ids) {
  std::lock_guard lk(state_->mu);
  state_->models = std::move(ids);
}
void FakeModelServer::reject_reasoning_effort(std::string model) {
  std::lock_guard lk(state_->mu);
  state_->reject_reasoning.insert(std::move(model));
}
void FakeModelServer::set_reply_text(std::string text) {
  std::lock_guard lk(state_->mu);
  state_->reply_text = std::move(text);
}
// Lasts until the next reset(), which returns to the constructor's mode.
void FakeModelServer::set_replies(ModelReplies replies) {
  std::lock_guard lk(state_->mu);
  state_->replies = replies;
}
// The server keeps running on the same port, so addresses already put in the settings remain
// valid.
void FakeModelServer::reset() { state_->reset(); }

std::vector<FakeRequest> FakeModelServer::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->log;
}
// Takes no lock itself, because requests() does and hands back a copy. The path must match in
// full, without a query, and preflights to it are included.
std::vector<FakeRequest> FakeModelServer::requests_to(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace tovrand::test
