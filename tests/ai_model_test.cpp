// Native model requests and the model commands, against the fake model services on
// loopback: the exact requests sent, the one OpenAI retry, and every failure text.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "ai/ai.hpp"
#include "config/launch_globals.hpp"
#include "config/settings.hpp"
#include "shell/bridge.hpp"
#include "util/text.hpp"
#include "support/accounts_test_support.hpp"
#include "support/fake_model_server.hpp"
#include "support/growth.hpp"
#include "support/headless_app.hpp"

namespace tovrand {
namespace {

using test::FakeModelServer;
using test::ScriptedAnswer;

Json config(std::string provider, std::string key, std::string model, std::string ollama = "qwen3") {
  return Json{{"provider", provider}, {"apiKey", key}, {"model", model}, {"ollamaModel", ollama}};
}

Result<std::string> complete(ModelConfigInput c, std::string prompt = "Say hi") {
  auto fut = asio::co_spawn(runtime(), request_completion(std::move(c), std::move(prompt)), asio::use_future);
  return fut.get();
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class Model : public ::testing::Test {
 protected:
  void SetUp() override { fake.use_in_settings(); }
  void TearDown() override {
    set_settings(Settings{});
    set_model_request_timeouts(15'000, 60'000);
  }
  test::Reply validate(Json cfg) { return app.call("validate_model_config", Json{{"config", std::move(cfg)}}); }
  Json body_of(const test::FakeRequest& r) { return Json::parse(r.body); }

  FakeModelServer fake;
  test::HeadlessApp app;
};

TEST_F(Model, ChecksComeBeforeAnyRequestAndInOrder) {
  struct Row {
    const char* name;
    Json cfg;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"blank key before blank model", config("anthropic", " ", ""), "API key is required"},
      {"blank model", config("openai", "sk-1", " \t"), "Model name is required"},
      {"ideographic space is blank", config("openai", "\xE3\x80\x80", "gpt-4o"), "API key is required"},
      {"ollama needs its own model", config("ollama", "", "", "   "), "Ollama model name is required"},
      {"unknown provider", config("foo", "k", "m"), "Unsupported model provider: foo"},
      {"provider compared byte for byte", config("OpenAI", "k", "gpt-4o"), "Unsupported model provider: OpenAI"},
      {"empty provider", config("", "k", "m"), "Unsupported model provider: "},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = validate(row.cfg);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, row.error);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Model, OllamaIgnoresKeyAndModelAndSendsOnlyItsModel) {
  auto r = validate(config("ollama", "", "", "qwen3"));
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json(nullptr));
  auto reqs = fake.requests_to("/api/generate");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(body_of(reqs[0]), Json::parse(R"({"model":"qwen3","prompt":"Reply with exactly: OK.","stream":false})"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
}

TEST_F(Model, AnthropicRequestHeadersAndBody) {
  auto r = complete({"anthropic", "sk-ant-1", "claude-haiku-4-5-20251001", ""}, "Prompt text");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "OK");
  auto reqs = fake.requests_to("/v1/messages");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(body_of(reqs[0]), Json::parse(R"({"model":"claude-haiku-4-5-20251001","max_tokens":300,
      "messages":[{"role":"user","content":"Prompt text"}]})"));
}

TEST_F(Model, OpenAIBodyDependsOnTheGpt5Prefix) {
  struct Row {
    const char* model;
    Json tokens;
  };
  const std::vector<Row> rows = {
      {"gpt-5-mini", Json::parse(R"({"max_completion_tokens":4000,"reasoning_effort":"low"})")},
      {"gpt-5", Json::parse(R"({"max_completion_tokens":4000,"reasoning_effort":"low"})")},
      {"gpt-4o", Json::parse(R"({"max_tokens":300})")},
      {"GPT-5", Json::parse(R"({"max_tokens":300})")},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.model);
    fake.reset();
    // The fake refuses max_tokens for gpt-5 models and any other casing is not one.
    if (std::string(row.model) == "GPT-5") fake.script("openai", ScriptedAnswer{.text = "OK"});
    auto r = complete({"openai", "sk-1", row.model, ""});
    ASSERT_TRUE(r) << r.error();
    auto reqs = fake.requests_to("/v1/chat/completions");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-1");
    Json expected = Json::object();
    expected["model"] = row.model;
    expected["messages"] = Json::parse(R"([{"role":"user","content":"Say hi"}])");
    expected.update(row.tokens);
    EXPECT_EQ(body_of(reqs[0]), expected);
  }
}

TEST_F(Model, ReasoningEffortRefusalIsRetriedOnceWithoutIt) {
  // A model that refuses the member: the retry succeeds.
  fake.reject_reasoning_effort("gpt-5-nano");
  auto ok = complete({"openai", "sk-1", "gpt-5-nano", ""});
  ASSERT_TRUE(ok) << ok.error();
  auto reqs = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(body_of(reqs[0]).contains("reasoning_effort"));
  EXPECT_FALSE(body_of(reqs[1]).contains("reasoning_effort"));
  EXPECT_EQ(body_of(reqs[1])["max_completion_tokens"], 4000);

  // Two refusals naming it: one retry only, then the second answer's text.
  fake.reset();
  const std::string second = R"({"error":{"message":"reasoning_effort still unsupported"}})";
  fake.script("openai", ScriptedAnswer{.status = 400, .body = R"({"error":{"message":"bad reasoning_effort"}})"});
  fake.script("openai", ScriptedAnswer{.status = 400, .body = second});
  fake.script("openai", ScriptedAnswer{.status = 400, .body = second});
  auto r = complete({"openai", "sk-1", "gpt-5", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenAI 400 Bad Request: " + second);
  EXPECT_EQ(fake.requests().size(), 2u);

  // A 400 about something else is not retried.
  fake.reset();
  fake.script("openai", ScriptedAnswer{.status = 400, .body = R"({"error":{"message":"context too long"}})"});
  EXPECT_FALSE(complete({"openai", "sk-1", "gpt-5", ""}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Model, RepliesAndTheirFailureTexts) {
  struct Row {
    const char* name;
    const char* provider;
    const char* route;
    ScriptedAnswer answer;
    Result<std::string> expected;
  };
  const std::string not_json = "<html>busy</html>";
  const std::vector<Row> rows = {
      {"500 before parsing", "anthropic", "anthropic", {.status = 500, .body = "oops"},
       fail("Anthropic 500 Internal Server Error: oops")},
      {"401 with its body", "openai", "openai", {.status = 401, .body = R"({"error":"bad key"})"},
       fail(R"(OpenAI 401 Unauthorized: {"error":"bad key"})")},
      {"no choices", "openai", "openai", {.body = R"({"choices":[]})"}, std::string()},
      {"null content", "openai", "openai", {.body = R"({"choices":[{"message":{"content":null}}]})"}, std::string()},
      {"first content element without text", "anthropic", "anthropic",
       {.body = R"({"content":[{"type":"tool_use"},{"type":"text","text":"late"}]})"}, std::string()},
      {"text kept as received", "ollama", "ollama", {.text = "  OK \n"}, std::string("  OK \n")},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.reset();
    fake.script(row.route, row.answer);
    auto r = complete({row.provider, "k", "gpt-4o", "qwen3"});
    EXPECT_EQ(r, row.expected);
  }

  fake.reset();
  fake.script("ollama", ScriptedAnswer{.body = not_json});
  auto r = complete({"ollama", "", "", "qwen3"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Parse Ollama response: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(": " + not_json)) << r.error();
}

// A hostile or broken model server: the answer is read in linear time, and one that is not
// JSON appears in the error only by its start.
TEST_F(Model, HostileAnswersAreReadLinearlyAndShownCut) {
  auto ratio = test::growth_ratio(20'000, [&](std::size_t n) {
    std::string body = R"({"choices":[{"message":{"content":"fine"}}])";
    for (std::size_t i = 0; i < n; ++i) body += fmt::format(",\"m{}\":0", i);
    body += "}";
    return std::function<void()>([this, body] {
      fake.reset();
      fake.script("openai", ScriptedAnswer{.body = body});
      EXPECT_EQ(complete({"openai", "k", "gpt-4o", ""}), std::string("fine"));
    });
  });
  EXPECT_LT(ratio, test::kLinearGrowthLimit);

  fake.reset();
  const std::string page = "<html>" + std::string(100'000, 'x') + "</html>";
  fake.script("ollama", ScriptedAnswer{.body = page});
  auto r = complete({"ollama", "", "", "qwen3"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Parse Ollama response: ")) << r.error();
  EXPECT_NE(r.error().find(": <html>xxx"), std::string::npos);
  EXPECT_LT(r.error().size(), 1'000u);

  // A multi-byte character at the cut is not split.
  fake.reset();
  fake.script("ollama", ScriptedAnswer{.body = std::string(499, 'a') + "\xC3\xA9" + std::string(600, 'b')});
  r = complete({"ollama", "", "", "qwen3"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(text::valid_utf8(r.error()));
}

TEST_F(Model, ValidationNeedsANonBlankReplyOfAnyWording) {
  fake.script("openai", ScriptedAnswer{.text = " \n"});
  EXPECT_EQ(validate(config("openai", "sk-1", "gpt-4o")).value, "Model returned an empty response");
  fake.script("openai", ScriptedAnswer{.body = R"({"choices":[{"message":{"content":null}}]})"});
  EXPECT_EQ(validate(config("openai", "sk-1", "gpt-4o")).value, "Model returned an empty response");
  fake.script("anthropic", ScriptedAnswer{.text = "I'd rather say hello."});
  EXPECT_TRUE(validate(config("anthropic", "sk-ant", "claude-haiku-4-5-20251001")).ok);
  // The page sends its whole configuration record; the extra member is skipped.
  Json cfg = config("anthropic", "sk-ant", "claude-haiku-4-5-20251001");
  cfg["classificationBudgetPerHour"] = 500;
  EXPECT_TRUE(validate(cfg).ok);
}

TEST_F(Model, TransportFailuresNameTheRequest) {
  // A local server that is not running: the text names its port.
  Settings s = settings();
  s.ollama_base = "http://localhost:11434";
  set_settings(s);
  auto r = validate(config("ollama", "", "", "qwen3"));
  ASSERT_FALSE(r.ok);
  const std::string text = r.value.get<std::string>();
  EXPECT_TRUE(text.starts_with("Ollama request failed: ")) << text;
  EXPECT_NE(text.find("11434"), std::string::npos) << text;

  // A server that accepts and never answers runs into the request's time-out.
  fake.use_in_settings();
  set_model_request_timeouts(1'000, 1'500);
  fake.script("anthropic", ScriptedAnswer{.delay_ms = 4'000});
  auto stalled = complete({"anthropic", "k", "m", ""});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("Anthropic request failed: ")) << stalled.error();

  // A key that would end the header line is never sent.
  auto injected = complete({"anthropic", "k\r\nx-evil: 1", "m", ""});
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().starts_with("Anthropic request failed: ")) << injected.error();
  EXPECT_EQ(fake.requests().size(), 1u) << "only the stalled request reached the server";
}

TEST_F(Model, ConfigRecordIsReadStrictly) {
  struct Row {
    const char* name;
    Json cfg;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"missing member", Json{{"provider", "openai"}, {"model", "m"}, {"ollamaModel", "q"}}, "missing field `apiKey`"},
      {"wrong type", Json{{"provider", "openai"}, {"apiKey", 7}, {"model", "m"}, {"ollamaModel", "q"}},
       "invalid type: integer `7`, expected a string"},
      {"array of 3", Json::array({"openai", "k", "m"}),
       "invalid length 3, expected struct ModelConfigInput with 4 elements"},
      {"array of 5", Json::array({"openai", "k", "m", "q", "x"}), "fewer elements in array"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = validate(row.cfg);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("invalid args `config` for command `validate_model_config`: ") + row.reason);
  }
  EXPECT_TRUE(fake.requests().empty());

  // The array form in member order works.
  EXPECT_TRUE(validate(Json::array({"ollama", "", "", "qwen3"})).ok);
  // A member given twice never reaches the command: the page call itself is refused.
  auto call = parse_bridge_message(
      R"({"cmd":"validate_model_config","args":{"config":{"provider":"openai","provider":"ollama","apiKey":"","model":"","ollamaModel":"q"}}})");
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().find("duplicate field `provider`"), std::string::npos) << call.error();
  auto dup = read_model_config_input(Json::array({"a", "b", "c", "d"}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->ollama_model, "d");
}

// The page's prompt and reply lines are accepted and go nowhere: not to the app log, not
// to standard error, not to any file of the data folder.
TEST_F(Model, DiagnosticLinesOfThePageAreDropped) {
  const std::string line = "[tovrand:classifier:prompt] label=builtin provider=openai model=gpt-4o chars=9\nsecret-ish";
  ::testing::internal::CaptureStderr();
  auto r = app.call("log_debug", Json{{"message", line}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_EQ(err.find("secret-ish"), std::string::npos);
  for (auto& e : std::filesystem::recursive_directory_iterator(app.data_dir()))
    if (e.is_regular_file()) EXPECT_EQ(test::read_text(e.path()).find("secret-ish"), std::string::npos) << e.path();
}

// ---- list_openai_models ------------------------------------------------------------------

TEST_F(Model, ModelListSendsTheTrimmedKeyAndKeepsStringIds) {
  auto r = app.call("list_openai_models", Json{{"apiKey", "  sk-list\t"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, Json::parse(R"(["gpt-5-mini","gpt-5","gpt-4o","gpt-4o-mini"])"));
  auto reqs = fake.requests_to("/v1/models");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-list");

  fake.script("models", ScriptedAnswer{.body = R"({"data":[{"id":"gpt-5"},{"object":"model"},{"id":7},{"id":"gpt-5"}]})"});
  EXPECT_EQ(app.call("list_openai_models", Json{{"apiKey", "sk"}}).value, Json::parse(R"(["gpt-5","gpt-5"])"));
  fake.script("models", ScriptedAnswer{.body = R"({"object":"list"})"});
  EXPECT_EQ(app.call("list_openai_models", Json{{"apiKey", "sk"}}).value, Json::array());
}

TEST_F(Model, ModelListFailures) {
  fake.set_valid_key("sk-right");
  auto revoked = app.call("list_openai_models", Json{{"apiKey", "sk-revoked-key"}});
  EXPECT_FALSE(revoked.ok);
  EXPECT_EQ(revoked.value, "OpenAI rejected this API key while loading models (401 Unauthorized).");

  fake.script("models", ScriptedAnswer{.body = "not json"});
  EXPECT_EQ(app.call("list_openai_models", Json{{"apiKey", "sk-right"}}).value,
            "OpenAI returned an unreadable model list.");
  EXPECT_EQ(app.call("list_openai_models", Json{{"apiKey", " \n "}}).value, "API key is required");

  Settings s = settings();
  s.openai_api_base = "http://127.0.0.1:" + std::to_string(closed_port());
  set_settings(s);
  EXPECT_EQ(app.call("list_openai_models", Json{{"apiKey", "sk-right"}}).value,
            "Tovrand couldn't reach OpenAI. Check your internet connection and try again.");
}

// ---- the model key commands ------------------------------------------------------------

test::Reply call_on(test::ScriptedStoreApp& a, const std::string& cmd, Json args) {
  std::promise<test::Reply> done;
  auto fut = done.get_future();
  a.shell.run_on_main_and_wait([&] {
    invoke_handler(a.handle(), command_table(), cmd, std::move(args),
                   [&](bool ok, std::string json) { done.set_value(test::Reply{ok, Json::parse(json)}); });
  });
  return fut.get();
}

TEST(ModelKey, StoredDeletedAndFailingLikeTheStore) {
  test::ScriptedStoreApp a;
  EXPECT_EQ(call_on(a, "get_model_api_key", Json::object()).value, "") << "nothing stored";
  ASSERT_TRUE(call_on(a, "set_model_api_key", Json{{"apiKey", " sk-kept-as-is "}}).ok);
  EXPECT_EQ(a.store.get("model-api-key"), " sk-kept-as-is ");
  EXPECT_EQ(call_on(a, "get_model_api_key", Json::object()).value, " sk-kept-as-is ");
  ASSERT_TRUE(call_on(a, "set_model_api_key", Json{{"apiKey", "  "}}).ok);
  EXPECT_FALSE(a.store.get("model-api-key")) << "a blank key deletes the entry";
  EXPECT_EQ(a.store.count("write:account-secrets") + a.store.count("remove:account-secrets"), 0u);

  a.store.fail("write", "model-api-key", "Secret Service write: locked");
  a.store.fail("read", "model-api-key", "Secret Service read: locked");
  EXPECT_EQ(call_on(a, "set_model_api_key", Json{{"apiKey", "sk-2"}}).value, "Secret Service write: locked");
  EXPECT_EQ(call_on(a, "get_model_api_key", Json::object()).value, "Secret Service read: locked");
}

// The page learns the provider addresses from the launch script, from the same settings.
TEST(LaunchGlobals, CarryTheProviderBases) {
  Settings s;
  s.anthropic_api_base = "http://127.0.0.1:4000/";
  s.openai_api_base = "http://127.0.0.1:4001";
  EXPECT_EQ(page_launch_globals(s), Json::parse(R"({"anthropicApiBase":"http://127.0.0.1:4000",
      "openaiApiBase":"http://127.0.0.1:4001","ollamaBase":"http://localhost:11434",
      "dohResolverBase":"https://cloudflare-dns.com","websiteBase":"https://tovrand.app","analyticsProjectKey":"",
      "analyticsIngestBase":"https://us.i.posthog.com"})"));
}

}  // namespace
}  // namespace tovrand
