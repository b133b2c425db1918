/*
 * Checks the application's built-in configuration: the content security policy derived from the
 * settings, the JSON document that carries it, the typed context with the window and icon data,
 * and the pages compiled into the program. The first tests start from default Settings and compare
 * against literal values, so a deliberate change of a default has to be repeated here. The last
 * test runs the embedding script through cmake on a small temporary page tree and searches the
 * source it generates.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/app_context.hpp"
#include "config/embedded_files.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::config;

TEST(Config, ContentSecurityPolicyComposesEndpointSettings) {
  Settings s;
  EXPECT_EQ(content_security_policy(s),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: "
            "https:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost http://localhost:11434 "
            "https://api.anthropic.com https://api.openai.com https://tovrand.app https://cloudflare-dns.com "
            "https://us.i.posthog.com https://us-assets.i.posthog.com; object-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'; form-action 'self'");
  s.anthropic_api_base = "http://127.0.0.1:4567/v1";
  EXPECT_NE(content_security_policy(s).find(" http://127.0.0.1:4567 "), std::string::npos);
}

TEST(Config, DocumentIsCrLfJsonWithTheUpdaterKey) {
  Settings s;
  auto doc = config_document(s);
  EXPECT_NE(doc.find("\r\n"), std::string::npos);
  for (size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] == '\n') {
      // Each LF must follow a CR, so a single bare LF anywhere in the document fails.
      ASSERT_EQ(doc[i - 1], '\r');
    }
  }
  auto parsed = parse_json_strict(doc);
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed->items()) keys.push_back(k);
  // Vectors compare in order, so the keys must come out in this very sequence, which is not
  // alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "productName", "version", "identifier", "build", "app",
                                            "plugins", "bundle"}));
  auto key = updater_public_key(doc);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 152u);
  // The policy inside the document must be the same string the function yields for the same
  // settings, so the two cannot drift apart.
  EXPECT_EQ((*parsed)["app"]["security"]["csp"], content_security_policy(s));
  auto& w = (*parsed)["app"]["windows"][0];
  EXPECT_EQ(w["label"], "settings");
  EXPECT_EQ(w["width"], 920);
  EXPECT_EQ(w["minHeight"], 560);
  EXPECT_EQ(w["center"], false);
}

TEST(Config, ContextIsStableAndDescribesTheMainWindow) {
  Settings s;
  auto a = generated_context(s), b = generated_context(s);
  // Two calls with equal settings must give equal contexts: nothing in them may depend on the time
  // or on an earlier call.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.identity.name, "Tovrand");
  EXPECT_EQ(a.identity.version, (SemVer{1, 0, 7, ""}));
  EXPECT_EQ(a.identity.description.size(), 11u);
  EXPECT_EQ(a.main_window.width, 920);
  EXPECT_EQ(a.main_window.min_width, 800);
  EXPECT_TRUE(a.main_window.visible);
  EXPECT_FALSE(a.main_window.center);
  EXPECT_EQ(a.dev_url, "http://localhost:1420/");
  EXPECT_EQ(a.bundle_icons.size(), 5u);
  auto& icon = window_icon_rgba();
  ASSERT_EQ(icon.size(), 1024u);
  // Pixels are four bytes, RGBA, so the 1024 bytes hold 256 of them. Alpha sits at offsets 3, 7,
  // 11 and so on, and each must be fully opaque.
  for (size_t i = 3; i < icon.size(); i += 4) EXPECT_EQ(icon[i], 0xff);
}

TEST(Config, EmbeddedPagesAreServed) {
  auto index = fetch_embedded("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<div id=\"root\">"), std::string_view::npos);
  EXPECT_TRUE(fetch_embedded("/tray-hint.html"));
  EXPECT_TRUE(fetch_embedded("/assets/app.js"));
  EXPECT_FALSE(fetch_embedded("/nope.html"));
  EXPECT_EQ(mime_type_for("/assets/app.js"), "text/javascript");
}

TEST(Config, DevelopmentManifestIsEmbeddedOnlyWhenAsked) {
  // The embedding step itself, over a built page that holds the development manifest.
  test::TempDir dir;
  auto dist = dir.path() / "dist";
  test::write_text(dist / "index.html", "<!doctype html>");
  test::write_text(dist / "dev-update-manifest.json", "{}");
  // Runs the script once per setting and returns the generated source. The setting is part of the
  // output name, so the second run cannot be mistaken for the first.
  auto embed = [&](const char* dev_assets) {
    auto out = dir.path() / (std::string("embedded-") + dev_assets + ".cpp");
    // cmake takes the -D definitions into account only when they stand before -P. The single
    // quotes keep paths with spaces whole in the shell.
    auto cmd = fmt::format("cmake -DDIST='{}' -DOUT='{}' -DDEV_ASSETS={} -P '{}/cmake/embed_files.cmake'", dist.string(),
                           out.string(), dev_assets, TOVRAND_SOURCE_DIR);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return test::read_text(out);
  };
  auto shipped = embed("OFF");
  EXPECT_NE(shipped.find("\"/index.html\""), std::string::npos);
  // Searched without quotes or a leading slash, so that any mention of the file counts, not just a
  // served path.
  EXPECT_EQ(shipped.find("dev-update-manifest.json"), std::string::npos) << "development files are not shipped";
  EXPECT_NE(embed("ON").find("\"/dev-update-manifest.json\""), std::string::npos);
}
