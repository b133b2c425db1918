// Feedback delivery against a TLS fake of the feedback service: the local checks, the
// token and submission exchanges, the one retry, the body caps and every error object.
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "feedback/feedback.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_app.hpp"

namespace tovrand {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

// A version 4 UUID: the third group starts with 4. The version 1 row below differs from it in that
// digit alone.
constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a valid submission and lays the changes over it, so a row names just what it breaks. A
// null under a key starting with "-" removes the member: {"-message", nullptr} drops "message". A
// null under any other key is stored as null.
Json submission(Json changes = Json::object()) {
  Json s{{"category", "bug"}, {"message", "The archive button does nothing."}, {"allowContact", false},
         {"diagnosticsConsent", false}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it->is_null() && it.key().front() == '-') {
      s.erase(it.key().substr(1));
    } else {
      s[it.key()] = *it;
    }
  }
  return s;
}

// Replaces whole members, lists included: giving emailProviders discards the default "gmail" and
// does not add to it.
Json diagnostics(Json changes = Json::object()) {
  Json d{{"schemaVersion", 1}, {"appVersion", "1.4.0"}, {"platform", "linux"}, {"emailProviders", {"gmail"}},
         {"aiProviders", {"openai"}}};
  for (auto it = changes.begin(); it != changes.end(); ++it) d[it.key()] = *it;
  return d;
}

Json error(const char* code, const char* message, bool retryable) {
  return Json{{"code", code}, {"message", message}, {"retryable", retryable}};
}

// `retryable` is part of the answer to the page and does not mean that the command tries again
// itself: the tables below expect invalid_response after a single attempt.
const Json kInvalid = error("invalid_response", "The feedback service returned an invalid response.", true);
const Json kUnreachable = error("network_error", "The feedback service could not be reached.", true);

// Runs the real command against a local TLS server. The server's handler looks up `token` or
// `post` at each request, so a test changes the service's behaviour by assigning a new function,
// even between two submits.
class Feedback : public ::testing::Test {
 protected:
  Feedback()
      : server([this](const FakeRequest& r) { return r.path == "/api/feedback-token" ? token(r) : post(r); },
               FakeHttpServer::Tls{}) {
    // The base ends in /api, which leads to /api/feedback-token and /api/feedback. The extra CA
    // file lets the client accept the fake server's certificate.
    Settings s;
    s.feedback_api_base = server.base_url() + "/api";
    s.extra_ca_file = FakeHttpServer::ca_file();
    set_settings(s);
  }
  // Settings outlive the fixture, so they go back to the defaults; otherwise later tests would
  // still point at a server that is gone.
  ~Feedback() override { set_settings(Settings{}); }

  test::Reply submit(Json sub = submission(), std::string key = kKey) {
    return app.call("submit_feedback", Json{{"submission", std::move(sub)}, {"idempotencyKey", std::move(key)}});
  }
  // Only submissions use POST, so this leaves the token requests out. Order of arrival is kept,
  // which lets tests compare the first attempt with the second.
  std::vector<FakeRequest> posts() const {
    std::vector<FakeRequest> out;
    for (auto& r : server.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // Whatever is not a POST is a token request: after one retry there are 4 requests, 2 of them
  // POSTs, which leaves 2.
  std::size_t token_requests() const { return server.request_count() - posts().size(); }

  // `token` and `post` are declared before `server`, so they are built before it and destroyed
  // after it. The handler therefore never calls a function that does not exist yet or any more.
  std::function<FakeResponse(const FakeRequest&)> token = [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"token":"tok-1","expiresIn":60})");
  };
  std::function<FakeResponse(const FakeRequest&)> post = [](const FakeRequest&) {
    return FakeResponse::json(201, R"({"id":"fb_123"})");
  };
  FakeHttpServer server;
  test::HeadlessApp app;
};

TEST_F(Feedback, LocalChecksDecideInOrderBeforeAnyRequest) {
  // Nine times U+1F600, four UTF-8 bytes each. That makes 36 bytes or 18 UTF-16 units, and either
  // count would pass the minimum of 10; counting code points gives 9 and refuses it.
  const std::string astral_9 = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
                               "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80";
  struct Row {
    const char* name;
    Json sub;
    std::string key;
    const char* message;  // nullptr: accepted
  };
  // 250 letters and the five bytes of "@b.io" make 255 bytes. The row that uses it appends one
  // more letter, while 254 bytes are accepted in PostsTheTrimmedBodyWithTokenAndKey.
  const std::string long_address = std::string(250, 'a') + "@b.io";
  // Each row must stop at its own check with that check's text. An empty contactEmail counts as a
  // given address: without permission it is the permission that is missing, with permission it is
  // the address that is invalid. Diagnostics and consent must come together, and provider and
  // platform names are matched by exact case.
  const std::vector<Row> rows = {
      {"category in other case", submission({{"category", "Bug"}}), kKey, "Choose a valid feedback type."},
      {"9 characters after trimming", submission({{"message", "  123456789  "}}), kKey,
       "Feedback must be between 10 and 5,000 characters."},
      {"9 astral characters count as 9", submission({{"message", astral_9}}), kKey,
       "Feedback must be between 10 and 5,000 characters."},
      {"5,001 characters", submission({{"message", std::string(5001, 'x')}}), kKey,
       "Feedback must be between 10 and 5,000 characters."},
      {"empty address without permission", submission({{"contactEmail", ""}}), kKey,
       "An email address requires follow-up permission."},
      {"empty address with permission", submission({{"contactEmail", ""}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"permission without address", submission({{"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"no at sign", submission({{"contactEmail", "a.example.com"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"starts with at", submission({{"contactEmail", "@example.com"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"no dot after at", submission({{"contactEmail", "a@localhost"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"dot right after at", submission({{"contactEmail", "a@.example.com"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"ends with dot", submission({{"contactEmail", "a@example.com."}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"tab inside", submission({{"contactEmail", "a\t@example.com"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"255 bytes", submission({{"contactEmail", long_address + "x"}, {"allowContact", true}}), kKey,
       "Enter a valid email address for follow-up."},
      {"consent without diagnostics", submission({{"diagnosticsConsent", true}}), kKey,
       "Technical information was selected but is missing."},
      {"diagnostics without consent", submission({{"diagnostics", diagnostics()}}), kKey,
       "Technical information requires explicit permission."},
      {"provider twice",
       submission({{"diagnosticsConsent", true}, {"diagnostics", diagnostics({{"emailProviders", {"imap", "imap"}}})}}),
       kKey, "Technical information contains an unsupported value."},
      {"five providers",
       submission({{"diagnosticsConsent", true},
                   {"diagnostics", diagnostics({{"aiProviders", {"openai", "ollama", "gemini", "anthropic", "openai"}}})}}),
       kKey, "Technical information contains an unsupported value."},
      {"provider case",
       submission({{"diagnosticsConsent", true}, {"diagnostics", diagnostics({{"emailProviders", {"Gmail"}}})}}), kKey,
       "Technical information contains an unsupported value."},
      {"platform in capitals",
       submission({{"diagnosticsConsent", true}, {"diagnostics", diagnostics({{"platform", "LINUX"}})}}), kKey,
       "Technical information contains an unsupported value."},
      {"schema 2", submission({{"diagnosticsConsent", true}, {"diagnostics", diagnostics({{"schemaVersion", 2}})}}),
       kKey, "Technical information contains an unsupported value."},
      {"blank app version",
       submission({{"diagnosticsConsent", true}, {"diagnostics", diagnostics({{"appVersion", "   "}})}}), kKey,
       "Technical information contains an unsupported value."},
      {"UUID version 1", submission(), "0f8fad5b-d9cb-169f-a165-70867728950e", "Feedback request identifier is invalid."},
      {"not a UUID", submission(), "feedback-1", "Feedback request identifier is invalid."},
      {"5,000 astral characters pass the length but not the body cap",
       submission({{"message", [] {
                      std::string s;
                      // 5,000 code points are just within the length rule but take 20,000 bytes,
                      // so the cap on the encoded body has to catch them.
                      for (int i = 0; i < 5000; ++i) s += "\xF0\x9F\x98\x80";
                      return s;
                    }()}}),
       kKey, "Feedback is too large to send."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = submit(row.sub, row.key);
    ASSERT_FALSE(r.ok);
    // The whole object is compared, so the code and `retryable: false` are checked with the text:
    // sending the same input again cannot help.
    EXPECT_EQ(r.value, error("validation_error", row.message, false));
  }
  // Counted once after all rows: not even a token may be fetched for input that fails locally.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Feedback, ArgumentsTheTypeCannotReadAreRefusedWithAText) {
  // An unknown member, a number out of range and a missing member all fail while the arguments are
  // read. Schema version 2 above is readable and gets a validation_error object; 256, one more
  // than eight bits can hold, gets no further than this.
  for (auto sub : {submission({{"extra", 1}}), submission({{"diagnosticsConsent", true},
                                                           {"diagnostics", diagnostics({{"schemaVersion", 256}})}}),
                   submission({{"-message", nullptr}})}) {
    auto r = submit(sub);
    ASSERT_FALSE(r.ok);
    // The answer here is a plain string and not the code/message/retryable object, so a caller has
    // to handle both forms.
    EXPECT_TRUE(r.value.is_string()) << r.value.dump();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Feedback, PostsTheTrimmedBodyWithTokenAndKey) {
  const std::string long_ok = std::string(249, 'a') + "@b.io";  // 254 bytes
  // The address has a space on either side, 256 bytes in all, and is still accepted: length and
  // form are checked after trimming.
  auto r = submit(submission({{"message", "  Please add dark mode, thanks!\n"},
                              {"allowContact", true},
                              {"contactEmail", " " + long_ok + " "},
                              {"diagnosticsConsent", true},
                              {"diagnostics", diagnostics({{"emailProviders", Json::array()}})}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (Json{{"id", "fb_123"}}));
  auto p = posts();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, "/api/feedback");
  EXPECT_EQ(p[0].header("X-Tovrand-Feedback-Token"), "tok-1");
  EXPECT_EQ(p[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(p[0].header("Content-Type"), "application/json");
  // An exact string comparison, so member order and the absence of spaces count as well.
  // allowContact is sent as followUpRequested and contactEmail as email. The empty provider list
  // is written as [] and not left out.
  EXPECT_EQ(p[0].body,
            R"({"source":"app","category":"bug","message":"Please add dark mode, thanks!","followUpRequested":true,)"
            R"("email":")" + long_ok +
                R"(","diagnosticsConsent":true,"diagnostics":{"schemaVersion":1,"appVersion":"1.4.0",)"
                R"("platform":"linux","emailProviders":[],"aiProviders":["openai"]}})");

  // Without address and diagnostics neither member is written at all.
  server.clear_requests();
  ASSERT_TRUE(submit().ok);
  // The recorded requests were cleared before this submit, so the first POST is the new one.
  EXPECT_EQ(posts().at(0).body,
            R"({"source":"app","category":"bug","message":"The archive button does nothing.",)"
            R"("followUpRequested":false,"diagnosticsConsent":false})");
}

TEST_F(Feedback, TokenAnswers) {
  struct Row {
    const char* name;
    FakeResponse answer;
    Json expected;  // null: accepted
  };
  const std::string token_2048(2048, 't');
  // A redirect is not followed but counts as unavailable, like the 404. 204 passes as a success
  // and then fails for want of a token. A repeated "token" member is refused and not settled by
  // taking the last one. The two long rows fix the limit at 2,048 bytes inclusive.
  const std::vector<Row> rows = {
      {"302", FakeResponse::json(302, R"({"token":"x"})"),
       error("service_unavailable", "Feedback is temporarily unavailable. Please try again.", true)},
      {"404", FakeResponse::json(404, "{}"),
       error("service_unavailable", "Feedback is temporarily unavailable. Please try again.", true)},
      {"204 empty", FakeResponse::json(204, ""), kInvalid},
      {"blank token", FakeResponse::json(200, R"({"token":"   "})"), kInvalid},
      {"token twice", FakeResponse::json(200, R"({"token":"a","token":"b"})"), kInvalid},
      {"2,049 bytes", FakeResponse::json(200, R"({"token":")" + std::string(2049, 't') + R"("})"), kInvalid},
      {"2,048 bytes", FakeResponse::json(200, R"({"token":")" + token_2048 + R"("})"), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    // Captures the row by reference, which holds because submit() has its answer before the loop
    // moves on.
    token = [&](const FakeRequest&) { return row.answer; };
    auto r = submit();
    if (row.expected.is_null()) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(posts().at(0).header("X-Tovrand-Feedback-Token"), token_2048);
    } else {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.value, row.expected);
      // Without a usable token no feedback may leave the machine.
      EXPECT_TRUE(posts().empty());
      EXPECT_EQ(token_requests(), 1u);  // a token failure is never retried
    }
  }
}

TEST_F(Feedback, FeedbackAnswersAndTheOneRetry) {
  struct Row {
    const char* name;
    FakeResponse answer;
    Json expected;
    std::size_t attempts;
  };
  // Only 200 and 201 with a non-empty id succeed, and the id wins over an error member beside it.
  // 202 is a failure although it carries an id. A 503 is tried again only if its body can be read
  // as JSON: "{}" gives two attempts, an empty body one. Without an error from the service,
  // `retryable` is true for the 503 and false for the 400.
  const std::vector<Row> rows = {
      {"200 with id and error", FakeResponse::json(200, R"({"id":"a1","error":{"code":"x","message":"y","retryable":false}})"),
       Json{{"id", "a1"}}, 1},
      {"200 with empty id", FakeResponse::json(200, R"({"id":""})"), kInvalid, 1},
      {"201 without id", FakeResponse::json(201, R"({"id":null})"), kInvalid, 1},
      {"503 with {} twice", FakeResponse::json(503, "{}"),
       error("submission_failed", "Feedback could not be sent. Please try again.", true), 2},
      {"503 empty body: no second attempt", FakeResponse::json(503, ""), kInvalid, 1},
      {"400 with the service's error", FakeResponse::json(400, R"({"error":{"code":"rate_limited","message":"Slow down.","retryable":true,"extra":1}})"),
       error("rate_limited", "Slow down.", true), 1},
      {"400 with {}", FakeResponse::json(400, "{}"),
       error("submission_failed", "Feedback could not be sent. Please try again.", false), 1},
      {"202", FakeResponse::json(202, R"({"id":"q"})"),
       error("submission_failed", "Feedback could not be sent. Please try again.", false), 1},
      {"error member of the wrong shape", FakeResponse::json(400, R"({"error":{"code":"x"}})"), kInvalid, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clear_requests();
    post = [&](const FakeRequest&) { return row.answer; };
    auto r = submit();
    // The expected value doubles as the flag: success objects have an id, error objects do not.
    EXPECT_EQ(r.ok, row.expected.contains("id"));
    EXPECT_EQ(r.value, row.expected);
    auto p = posts();
    ASSERT_EQ(p.size(), row.attempts);
    // Each attempt fetches its own token; none is kept for the retry.
    EXPECT_EQ(token_requests(), row.attempts);
    for (auto& one : p) {
      EXPECT_EQ(one.header("Idempotency-Key"), kKey);
      // The retry has to repeat key and body exactly, so that the service can recognise it as the
      // same submission and not store it twice.
      EXPECT_EQ(one.body, p[0].body);
    }
  }
}

TEST_F(Feedback, SecondAttemptFetchesAFreshTokenAndCanSucceed) {
  int tokens = 0;
  // The number rises with each fetch, so the headers below show which token went with which
  // attempt.
  token = [&](const FakeRequest&) { return FakeResponse::json(200, R"({"token":"tok-)" + std::to_string(++tokens) + R"("})"); };
  int n = 0;
  // The first POST gets 502 with a readable body, which allows the retry; the second gets an id.
  post = [&](const FakeRequest&) { return ++n == 1 ? FakeResponse::json(502, "{}") : FakeResponse::json(201, R"({"id":"ok"})"); };
  auto r = submit();
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto p = posts();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].header("X-Tovrand-Feedback-Token"), "tok-1");
  EXPECT_EQ(p[1].header("X-Tovrand-Feedback-Token"), "tok-2");
}

TEST_F(Feedback, ATokenAHeaderCannotCarryMakesThePostUnsent) {
  // In the raw literal \r\n are JSON escapes, so the parsed token holds a real CR and LF. Written
  // into the header as it is, it would start a second header line.
  token = [](const FakeRequest&) { return FakeResponse::json(200, R"({"token":"abc\r\nX-Evil: 1"})"); };
  auto r = submit();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, kUnreachable);
  // The unsent POST counts as a network error and uses up the one retry: two tokens are fetched
  // and no submission arrives.
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_TRUE(posts().empty());
}

TEST_F(Feedback, AnswerBodiesAreCappedBeforeReading) {
  // Declared one byte over the cap: refused before the body is read.
  FakeResponse over = FakeResponse::json(201, R"({"id":"x"})");
  // Only the announced length is too large; the body itself is small and valid, so reading it
  // first would wrongly succeed.
  over.announced_length = kFeedbackBodyMaxBytes + 1;
  post = [&](const FakeRequest&) { return over; };
  auto r = submit();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, kInvalid);

  // Exactly at the cap is read.
  std::string body = R"({"id":"x","pad":")";
  // Pads to the exact cap: the size so far and the 2 closing characters, quote and brace, are
  // subtracted. The right side is worked out before anything is appended, so body.size() is still
  // the length of the prefix.
  body += std::string(kFeedbackBodyMaxBytes - body.size() - 2, 'p') + R"("})";
  ASSERT_EQ(body.size(), kFeedbackBodyMaxBytes);
  post = [&](const FakeRequest&) { return FakeResponse::json(201, body); };
  r = submit();
  // Also shows that an unknown member such as "pad" does not make the answer invalid.
  ASSERT_TRUE(r.ok) << r.value.dump();

  // Over the cap without a declared length (chunked): stopped while reading.
  FakeResponse chunked = FakeResponse::json(201, "");
  chunked.chunked = true;
  // The first chunk fills the cap exactly, so the single byte after it is what must stop the
  // reading.
  chunked.chunks = {body, "x"};
  post = [&](const FakeRequest&) { return chunked; };
  r = submit();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, kInvalid);

  // A body that breaks off mid-way cannot be read.
  FakeResponse torn = FakeResponse::json(201, R"({"id")");
  // Announces 100 bytes but sends 5 and ends. This is a transport failure, so it gives
  // network_error and not the invalid_response that broken JSON would give.
  torn.announced_length = 100;
  post = [&](const FakeRequest&) { return torn; };
  r = submit();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, error("network_error", "The feedback service response could not be read.", true));
}

TEST(FeedbackEndpoint, OnlyHttpsWithTheExactPath) {
  // A good address comes back unchanged, and the token address is made from the same one by adding
  // "-token".
  EXPECT_EQ(feedback_endpoint("https://fb.example/api/feedback").value(), "https://fb.example/api/feedback");
  EXPECT_EQ(feedback_token_endpoint("https://fb.example/api/feedback").value(), "https://fb.example/api/feedback-token");
  // One fault for each entry: plain http, an extra path segment in front, a query, a fragment, and
  // text that is no URL.
  for (const char* bad : {"http://fb.example/api/feedback", "https://fb.example/v2/api/feedback",
                          "https://fb.example/api/feedback?x=1", "https://fb.example/api/feedback#f", "not a url"}) {
    SCOPED_TRACE(bad);
    auto e = feedback_endpoint(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), new_feedback_error("configuration_error", "Feedback is not configured correctly.", false));
  }
}

TEST(FeedbackEndpoint, UnreachableServiceIsANetworkError) {
  Settings s;
  // Port 1 on the loopback address normally has no listener, so the connection is refused at once
  // and the test needs no network.
  s.feedback_api_base = "https://127.0.0.1:1/api";
  set_settings(s);
  test::HeadlessApp app;
  auto r = app.call("submit_feedback", Json{{"submission", submission()}, {"idempotencyKey", kKey}});
  // Reset before the first ASSERT, because a failed ASSERT returns at once and would leave the
  // dead address in place for later tests.
  set_settings(Settings{});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, kUnreachable);
}

}  // namespace
}  // namespace tovrand
