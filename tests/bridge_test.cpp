/*
 * Sends raw messages through handle_page_call, as a page would, and checks which get an answer and
 * what that answer says. Each of the first three tests starts a headless application and reads the
 * result as an Outcome, which keeps silence apart from refusal. A message that does not lead with
 * the launch key gets silence; one that does gets a result or a refusal with a reason. The
 * remaining tests call the script, scheme, envelope and blob address helpers directly, with no
 * application running.
 */
#include <gtest/gtest.h>

#include "config/permissions.hpp"
#include "shell/bridge.hpp"
#include "support/headless_app.hpp"

using namespace tovrand;

namespace {
// A default Outcome stands for silence. A refusal has answered true and ok false, so a test on ok
// alone cannot tell the two apart.
struct Outcome {
  bool answered = false;
  bool ok = false;
  std::string json;
};
// Turns the reply callback into a return value through a promise. When handle_page_call returns
// false no reply is awaited and the default Outcome comes back. The launch key is fixed here as
// k3y, so a message has to carry that key to be heard.
Outcome page_call(test::HeadlessApp& app, std::string_view label, std::string_view uri, std::string_view msg) {
  std::promise<Outcome> p;
  auto f = p.get_future();
  bool handled = handle_page_call(app.handle(), label, uri, msg, "k3y",
                                  [&p](bool ok, std::string json) { p.set_value({true, ok, json}); });
  if (!handled) return {};
  f.wait_for(std::chrono::seconds(5));
  return f.get();
}
}  // namespace

TEST(Bridge, AcceptsOnlyTheEmbeddedOriginWithTheLaunchKey) {
  test::HeadlessApp app;
  const char* good = R"({"key":"k3y","cmd":"log_debug","args":{"message":"hi"}})";
  auto ok = page_call(app, "settings", "app://localhost/index.html", good);
  EXPECT_TRUE(ok.answered && ok.ok);
  EXPECT_EQ(ok.json, "null");

  // The message and key are the accepted ones from above, so the page address alone causes this
  // refusal.
  auto foreign = page_call(app, "settings", "https://evil.example/index.html", good);
  EXPECT_TRUE(foreign.answered);
  EXPECT_FALSE(foreign.ok);

  // The host merely begins with localhost; comparing the address without its following slash would
  // accept it.
  auto lookalike = page_call(app, "settings", "app://localhost.evil/index.html", good);
  EXPECT_FALSE(lookalike.ok);

  auto no_key = page_call(app, "settings", "app://localhost/index.html", R"({"cmd":"log_debug","args":{"message":"x"}})");
  EXPECT_FALSE(no_key.answered) << "a call without the launch key is dropped unanswered";

  auto hint = page_call(app, "tray-hint", "app://localhost/tray-hint.html", good);
  EXPECT_FALSE(hint.ok) << "the hint window never calls the application";
  EXPECT_EQ(hint.json, dump_json(Json(config::command_not_allowed_text("log_debug"))));
  EXPECT_EQ(foreign.json, hint.json) << "one rule, one refusal";
}

TEST(Bridge, StrangersMessagesAreDroppedBeforeTheyAreParsed) {
  test::HeadlessApp app;
  const std::string page = "app://localhost/index.html";
  // The key has to be exact and come first in the object: the right key in second place is dropped
  // too.
  const std::vector<std::pair<const char*, std::string>> dropped = {
      {"malformed without key", "{"},
      {"not an object", "[1,2]"},
      {"wrong key", R"({"key":"guess","cmd":"log_debug","args":{"message":"x"}})"},
      {"key not first", R"({"cmd":"log_debug","key":"k3y","args":{"message":"x"}})"},
      {"key as a prefix of the real one", R"({"key":"k3","cmd":"log_debug"})"},
      {"large keyless", R"({"cmd":"log_debug","args":{"message":")" + std::string(900'000, 'a') + "\"}}"},
      {"deep keyless", std::string(1'000'000, '[')},
  };
  for (auto& [name, msg] : dropped) EXPECT_FALSE(page_call(app, "settings", page, msg).answered) << name;

  auto malformed = page_call(app, "settings", page, R"({"key":"k3y","cmd":)");
  EXPECT_TRUE(malformed.answered && !malformed.ok) << "the page's own broken call still gets a reason";
  EXPECT_TRUE(malformed.json.starts_with("\"bridge: invalid JSON")) << malformed.json;

  // The filler alone is as long as the limit, so the text around it puts the message over,
  // whatever the constant's value.
  std::string huge = R"({"key":"k3y","cmd":"log_debug","args":{"message":")" +
                     std::string(kMaxBridgeMessageBytes, 'a') + "\"}}";
  auto too_large = page_call(app, "settings", page, huge);
  EXPECT_TRUE(too_large.answered && !too_large.ok);
  EXPECT_NE(too_large.json.find("larger than the limit"), std::string::npos) << too_large.json.substr(0, 200);
}

TEST(Bridge, UnknownCommandNamesTheCommand) {
  test::HeadlessApp app;
  auto r = page_call(app, "settings", "app://localhost/index.html", R"({"key":"k3y","cmd":"get_account","args":{}})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"command get_account not found\"");
}

TEST(Bridge, EventScriptKeepsPayloadAsData) {
  auto s = event_delivery_script("mail:new", R"({"subject":"</script><script>alert(1)</script>\u2028"})");
  // The payload is one JSON string literal argument: quotes are escaped, nothing is spliced as code.
  EXPECT_EQ(s.rfind("window.__tovrandEvent&&window.__tovrandEvent(\"mail:new\",\"", 0), 0u);
  EXPECT_NE(s.find(R"(\"subject\")"), std::string::npos);
  EXPECT_EQ(s.back(), ';');
}

TEST(Bridge, OpenerSchemes) {
  // The last entry shows that the scheme is matched without regard to case.
  for (auto u : {"https://x.org", "http://x.org", "mailto:a@b.c", "tel:+1", "message:%3Cid%3E", "HTTPS://X.ORG"})
    EXPECT_TRUE(opener_url_allowed(u)) << u;
  for (auto u : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "smb://host/share", "ftp://x"})
    EXPECT_FALSE(opener_url_allowed(u)) << u;
}

TEST(Bridge, ReplyEnvelope) {
  // The second argument is already JSON and goes in unchanged; the flag picks the member name,
  // value or error.
  EXPECT_EQ(reply_envelope(true, "[1]"), R"({"ok":true,"value":[1]})");
  EXPECT_EQ(reply_envelope(false, "\"no\""), R"({"ok":false,"error":"no"})");
}

TEST(Bridge, PageBlobUrls) {
  EXPECT_TRUE(is_page_blob_url("blob:app://localhost/5b10d25b-c79c-4d51"));
  // The address that ends at localhost, with no slash after it, is refused as well.
  for (auto u : {"blob:https://evil.example/x", "blob:app://localhost.evil/x", "blob:app://localhost", "app://localhost/x"})
    EXPECT_FALSE(is_page_blob_url(u)) << u;
}
