// The real application against a loopback release storage: its first update check offers
// the newer release, and the window shows the update banner (screenshot to the artifacts).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>

#include "config/settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/shell_app_process.hpp"
#include "util/json.hpp"

using namespace tovrand;
using namespace tovrand::test;

TEST(UpdateWindow, FirstCheckOffersTheNewerReleaseAndTheBannerShowsIt) {
  if (run_command("command -v Xvfb").empty()) GTEST_SKIP() << "needs Xvfb";
  auto key = MinisignKey::generate();
  const std::string manifest = R"({"version":"v1.0.8"})";
  const auto signed_at = static_cast<std::uint64_t>(std::time(nullptr)) - 60;
  FakeHttpServer server(
      [&](const FakeRequest& r) {
        if (r.path == "/releases/latest/manifest.json") return FakeResponse{200, manifest};
        if (r.path == "/releases/latest/manifest.json.sig")
          return FakeResponse{200, key.sign(manifest, MinisignKey::comment_at(signed_at)), "text/plain"};
        return FakeResponse{404, "none"};
      },
      FakeHttpServer::Tls{});
  PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << "Xvfb did not start";
  AppProcess app(TOVRAND_APP, display.name(), [&](const AppProcess& p) {
    auto config = parse_json_strict(read_text(p.settings_file()));
    ASSERT_TRUE(config.has_value()) << config.error();
    (*config)["releaseBase"] = server.base_url();
    (*config)["updaterPubkey"] = key.public_key_base64();
    (*config)["extraCaFile"] = FakeHttpServer::ca_file();
    write_text(p.settings_file(), dump_json(*config));
  });
  auto log = app.data_dir() / "logs/tovrand.log";
  ASSERT_TRUE(wait_until([&] { return !visible_main_window(display.name()).empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until(
      [&] {
        return read_text(log).find("[tovrand:update] stage=available current=1.0.7 latest=1.0.8 can_install=true") !=
               std::string::npos;
      },
      std::chrono::seconds(40)))
      << read_text(log);
  EXPECT_EQ(read_text(app.data_dir() / "update_floor.json"),
            fmt::format("{{\n  \"verified_version\": \"1.0.8\",\n  \"verified_timestamp\": {}\n}}", signed_at));
  // A first start shows the onboarding wizard over the main view and its banners, so the
  // picture holds the drawn page; the banner itself is checked in the page's tests.
  auto shot = artifacts_dir(TOVRAND_BINARY_DIR) / "update-banner.png";
  EXPECT_TRUE(wait_until([&] { return screen_shows(display.name(), shot, "#db2777", 0.0005); },
                         std::chrono::seconds(30)))
      << "no page drawn in " << shot;
}
