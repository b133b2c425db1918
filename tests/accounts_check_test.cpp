/*
 * Checks how the Gmail and Outlook unread counts turn server answers into a number or an error.
 * Each table row starts a fake HTTP server with one fixed answer, points the process-wide settings
 * at it, and runs the provider's coroutine to its end on a blocking call. The request that the
 * server recorded is then checked for its path, query and token.
 */
#include <gtest/gtest.h>

#include <future>

#include "gmail/gmail.hpp"
#include "outlook/outlook.hpp"
#include "config/settings.hpp"
#include "support/quick_retries.hpp"
#include "support/fake_http_server.hpp"

using namespace tovrand;

namespace {

template <class T>
T run_to_end(std::function<Task<T>()> make) {
  // The coroutine holds done and make by reference, so this function must not return before the
  // value is set; fut.get() blocks until then.
  std::promise<T> done;
  auto fut = done.get_future();
  spawn_detached([&]() -> Task<void> { done.set_value(co_await make()); }, "test");
  return fut.get();
}

struct CountCase {
  const char* name;
  int status;
  const char* body;
  std::optional<std::uint32_t> count;
  const char* error;  // start of the message when count is absent
};

class UnreadCounts : public ::testing::Test {
 protected:
  void TearDown() override { set_settings(Settings{}); }
  // Each call replaces the server and with it the address, so the settings have to be written
  // again. The handler outlives this call and therefore captures status and body by copy.
  void serve(int status, std::string body) {
    // It stands for Gmail and Graph: a refusal for now is retried, quickly.
    test::use_quick_retry_bounds();
    server = std::make_unique<test::FakeHttpServer>(
        [status, body](const test::FakeRequest&) { return test::FakeResponse::json(status, body); });
    Settings s;
    s.gmail_api_base = server->base_url() + "/gmail/v1";
    s.graph_api_base = server->base_url() + "/v1.0";
    set_settings(s);
  }
  std::unique_ptr<test::FakeHttpServer> server;
};

void expect_case(const CountCase& c, const Result<std::uint32_t>& r) {
  SCOPED_TRACE(c.name);
  if (c.count) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *c.count);
  } else {
    ASSERT_FALSE(r) << *r;
    // rfind with position 0 is a starts-with test; the rest of the message, such as a JSON
    // parser's own wording, is left open.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

TEST_F(UnreadCounts, Gmail) {
  const CountCase cases[] = {
      {"estimate", 200, R"({"messages":[{"id":"1"}],"resultSizeEstimate":12})", 12u, ""},
      {"no_estimate", 200, R"({})", 0u, ""},
      {"error_object_with_2xx", 200, R"({"error":{"code":7}})", 0u, ""},
      {"rejected_token", 401, R"({"error":{"code":401}})", std::nullopt,
       R"(Messages list 401 Unauthorized: {"error":{"code":401}})"},
      {"server_error", 503, "down", std::nullopt, "Messages list 503 Service Unavailable: down"},
      {"not_json", 200, "<html>", std::nullopt, "Parse messages: "},
      {"not_an_object", 200, "[1]", std::nullopt, "Parse messages: "},
      {"estimate_not_a_number", 200, R"({"resultSizeEstimate":"3"})", std::nullopt, "Parse messages: "},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    expect_case(c, run_to_end<Result<std::uint32_t>>([] { return gmail::unread_estimate("ya29.token"); }));
  }
  // Only the server of the last row is still there, so this is that row's first request.
  auto req = server->requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/gmail/v1/users/me/messages?labelIds=INBOX&labelIds=UNREAD&maxResults=1");
  EXPECT_EQ(req.header("Authorization"), "Bearer ya29.token");
}

// Unlike Gmail, where a missing estimate reads as 0, a folder without its count is a parse error
// here.
TEST_F(UnreadCounts, Outlook) {
  const CountCase cases[] = {
      {"count", 200, R"({"@odata.context":"x","unreadItemCount":3})", 3u, ""},
      {"missing_count", 200, R"({"id":"inbox"})", std::nullopt, "Parse folder: "},
      {"negative", 200, R"({"unreadItemCount":-1})", std::nullopt, "Parse folder: "},
      {"not_found", 404, "nope", std::nullopt, "Folder 404 Not Found: nope"},
      {"not_json", 200, "", std::nullopt, "Parse folder: "},
  };
  for (const auto& c : cases) {
    serve(c.status, c.body);
    expect_case(c, run_to_end<Result<std::uint32_t>>([] { return outlook::unread_count("eyJ0"); }));
  }
  auto req = server->requests().at(0);
  EXPECT_EQ(req.target, "/v1.0/me/mailFolders/Inbox?$select=unreadItemCount");
  EXPECT_EQ(req.header("Authorization"), "Bearer eyJ0");
}

// With no HTTP answer there is no status, so the message goes straight from its prefix to a colon.
TEST_F(UnreadCounts, UnreachableServerIsATransportError) {
  Settings s;
  s.gmail_api_base = "http://127.0.0.1:1/gmail/v1";
  s.graph_api_base = "http://127.0.0.1:1/v1.0";
  set_settings(s);
  auto g = run_to_end<Result<std::uint32_t>>([] { return gmail::unread_estimate("t"); });
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().rfind("Messages list: ", 0), 0u) << g.error();
  auto o = run_to_end<Result<std::uint32_t>>([] { return outlook::unread_count("t"); });
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().rfind("Folder request: ", 0), 0u) << o.error();
}

}  // namespace
