#pragma once
// The built-in configuration: identity, the main window definition, the page's content
// security policy, the packaging and updater settings, and the configuration document.
#include <cstdint>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "config/settings.hpp"

namespace tovrand::config {

inline constexpr const char* kAppIdentifier = "com.brontavale.tovrand";
inline constexpr const char* kProductName = "Tovrand";
// The version has one source, the project's VERSION in CMakeLists.txt, which the build
// passes down; the page's build reads the same line.
#ifndef TOVRAND_VERSION
#error "TOVRAND_VERSION comes from CMakeLists.txt (project VERSION)"
#endif
inline constexpr const char* kVersion = TOVRAND_VERSION;

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
  std::string name = kProductName;
  SemVer version;
  std::string authors = "you";
  std::string description = "Tovrand app";  // an 11-character placeholder
  std::string package_name = "tovrand-app";
  bool operator==(const PackageIdentity&) const = default;
};

struct WindowDefinition {
  std::string label = "settings";
  std::string url = "index.html";
  std::string title = kProductName;
  double width = 920, height = 760, min_width = 800, min_height = 560;
  bool center = false, visible = true, decorations = true, resizable = true, maximizable = true,
       minimizable = true, closable = true, always_on_top = false, skip_taskbar = false,
       drag_drop_enabled = true, zoom_hotkeys_enabled = false, incognito = false;
  bool operator==(const WindowDefinition&) const = default;
};

// 16 x 16 RGBA, every pixel opaque.
const std::vector<std::uint8_t>& window_icon_rgba();

struct AppContext {
  std::string config_document;  // the JSON text, CR LF line ends
  PackageIdentity identity;
  WindowDefinition main_window;
  std::string csp;              // the policy text
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  std::vector<std::string> bundle_icons;
  CommandAuthority authority;   // which shell commands each window may call
  bool operator==(const AppContext&) const = default;
};

// The policy text; connect-src is composed from the same endpoint settings the page uses.
std::string content_security_policy(const Settings& s);
// The configuration document text.
std::string config_document(const Settings& s);
AppContext generated_context(const Settings& s);
// "plugins" -> "updater" -> "pubkey" read from the document text.
Result<std::string> updater_public_key(const std::string& document);

}  // namespace tovrand::config
