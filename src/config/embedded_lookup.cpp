/*
 * Answers lookups of built-in page files by exact path and picks their MIME type by suffix, as two
 * independent functions.
 */
#include <algorithm>
#include <unordered_map>

#include "config/embedded_files.hpp"

namespace tovrand::config {

std::optional<std::string_view> fetch_embedded(std::string_view path) {
  // Built once, on the first call; it holds views, not copies, and keeps the first of two equal
  // paths.
  static const auto index = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (auto& f : embedded_file_list()) m.emplace(f.path, f.bytes);
    return m;
  }();
  auto it = index.find(path);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

std::string_view mime_type_for(std::string_view path) {
  // Letter case counts: "/A.PNG" falls through to application/octet-stream.
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain";
  return "application/octet-stream";
}

}  // namespace tovrand::config
