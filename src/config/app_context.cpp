/*
 * Builds the application's configuration from the settings: the security policy, the JSON
 * configuration document and the context object that carries both. generated_context drives the
 * rest, and the policy it stores is the same text that config_document embeds, since both come
 * from the same Settings. Only the window icon is cached, so a changed setting shows in a context
 * built afterwards. updater_public_key goes the other way and reads one value back from the
 * document text.
 */
#include "config/app_context.hpp"

#include <charconv>

#include "util/url.hpp"

namespace tovrand::config {

namespace {

// Reduces an endpoint to its origin, because a path in a policy source would limit which paths
// match. The port is dropped only where it is the scheme's default: https with 443 loses it, http
// with 443 keeps it. An address that can't be parsed is returned unchanged.
std::string origin_of(const std::string& url) {
  auto p = parse_url_origin(url);
  if (!p) return url;
  bool default_port = (p->scheme == "https" && p->port == 443) || (p->scheme == "http" && p->port == 80);
  return default_port ? fmt::format("{}://{}", p->scheme, p->host)
                      : fmt::format("{}://{}:{}", p->scheme, p->host, p->port);
}

// Clears ok on empty text, a stray character or overflow and never sets it back, so several calls
// can share one flag. "3x" fails because from_chars stops before the end.
int to_int(std::string_view s, bool& ok) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  ok = ok && r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
  return v;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // For "1.2.3-rc.1+7" the core is "1.2.3" and pre becomes "rc.1"; the text after "+" is dropped.
  // In "1.2.3+a-b" the "+" comes first, so pre stays empty.
  auto dash = text.find_first_of("-+");
  std::string_view core = text.substr(0, dash);
  if (dash != std::string_view::npos && text[dash] == '-') {
    auto plus = text.find('+', dash);
    v.pre = std::string(text.substr(dash + 1, plus == std::string_view::npos ? plus : plus - dash - 1));
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return failf("invalid version `{}`", text);
  bool ok = true;
  v.major = to_int(core.substr(0, d1), ok);
  v.minor = to_int(core.substr(d1 + 1, d2 - d1 - 1), ok);
  v.patch = to_int(core.substr(d2 + 1), ok);
  if (!ok) return failf("invalid version `{}`", text);
  return v;
}

const std::vector<std::uint8_t>& window_icon_rgba() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> v;
    v.reserve(16 * 16 * 4);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // The outermost ring of 60 pixels gets the first colour and the inner 14 x 14 the second;
        // four bytes per pixel make 1024 in all.
        bool edge = x == 0 || y == 0 || x == 15 || y == 15;
        v.push_back(edge ? 0x1f : 0x3b);
        v.push_back(edge ? 0x3a : 0x82);
        v.push_back(edge ? 0x93 : 0xf6);
        v.push_back(0xff);
      }
    return v;
  }();
  return px;
}

std::string content_security_policy(const Settings& s) {
  std::vector<std::string> connect = {"'self'",
                                      "ipc:",
                                      "http://ipc.localhost",
                                      origin_of(s.ollama_base),
                                      origin_of(s.anthropic_api_base),
                                      origin_of(s.openai_api_base),
                                      origin_of(s.website_base),
                                      origin_of(s.doh_resolver_base),
                                      origin_of(s.analytics_ingest_base),
                                      origin_of(s.analytics_assets_base)};
  std::string cs;
  for (auto& c : connect) {
    if (!cs.empty()) cs += ' ';
    cs += c;
  }
  // base-uri, frame-ancestors and form-action are spelled out because default-src does not cover
  // them. Inline code is allowed for styles only, so inline scripts in the page are blocked.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: https:; "
      "font-src 'self' data:; connect-src {}; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; "
      "form-action 'self'",
      cs);
}

std::string config_document(const Settings& s) {
  Json doc;
  doc["$schema"] = "https://schema.tovrand.app/config/2";
  doc["productName"] = kProductName;
  doc["version"] = kVersion;
  doc["identifier"] = kAppIdentifier;
  doc["build"] = Json{{"beforeDevCommand", "npm --prefix ui run dev"},
                      {"devUrl", "http://localhost:1420"},
                      {"beforeBuildCommand", "npm --prefix ui run build"},
                      {"frontendDist", "../dist"}};
  // These values repeat the defaults of WindowDefinition, so a change of size or title belongs in
  // both.
  Json window = {{"label", "settings"},  {"title", kProductName}, {"width", 920},       {"height", 760},
                 {"minWidth", 800},      {"minHeight", 560},      {"visible", true},   {"decorations", true},
                 {"center", false}};
  doc["app"] = Json{{"macOSPrivateApi", false},
                    {"windows", Json::array({window})},
                    {"security", Json{{"csp", content_security_policy(s)}}}};
  doc["plugins"] = Json{{"updater", Json{{"pubkey", s.updater_pubkey},
                                         {"endpoints", Json::array({"https://updates.invalid/updater.json"})},
                                         {"windows", Json{{"installMode", "passive"}}}}}};
  doc["bundle"] = Json{
      {"active", true},
      {"targets", "all"},
      {"createUpdaterArtifacts", true},
      {"category", "Productivity"},
      {"linux", Json{{"deb", Json{{"depends", Json::array({"libwebkit2gtk-4.1-0", "libayatana-appindicator3-1"})},
                                  {"section", "mail"}}},
                     {"rpm", Json{{"depends", Json::array({"webkit2gtk4.1", "libayatana-appindicator-gtk3"})}}},
                     {"appimage", Json{{"bundleMediaFramework", true}}}}},
      {"macOS", Json{{"infoPlist", "Info.plist"},
                     {"dmg", Json{{"background", "assets/dmg-background.png"},
                                  {"windowSize", Json{{"width", 600}, {"height", 375}}},
                                  {"appPosition", Json{{"x", 180}, {"y", 170}}},
                                  {"applicationFolderPosition", Json{{"x", 480}, {"y", 170}}}}}}},
      {"icon", Json::array({"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"})}};
  std::string text = dump_json_pretty(doc, 2);
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 20);
  // Line breaks inside string values are escaped by the dump, so a '\n' seen here ends a line of
  // the document.
  for (char c : text) {
    if (c == '\n') crlf += "\r\n";
    else crlf.push_back(c);
  }
  return crlf;
}

AppContext generated_context(const Settings& s) {
  AppContext c;
  c.config_document = config_document(s);
  c.identity.version = *parse_semver(kVersion);
  c.csp = content_security_policy(s);
  // The same list as the bundle's "icon" entry in config_document; keep the two in step.
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.authority = build_command_authority();
  return c;
}

Result<std::string> updater_public_key(const std::string& document) {
  auto doc = parse_json_strict(document);
  if (!doc) return fail(doc.error());
  // at throws on a missing key or on a parent that is no object; the catch turns both into an
  // error result.
  try {
    auto& v = doc->at("plugins").at("updater").at("pubkey");
    if (!v.is_string()) return fail("updater pubkey is not a string");
    return v.get<std::string>();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tovrand::config
