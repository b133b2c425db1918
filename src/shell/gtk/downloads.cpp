#include "shell/gtk/gtk_internal.hpp"

#include <filesystem>

#include "shell/bridge.hpp"

namespace tovrand {

namespace {

// Exports (a settings backup, a rules file) are blob downloads made by the page itself;
// they are saved into the user's Downloads folder under a name that does not overwrite
// anything. Any other download is refused: the page never fetches files from elsewhere.
std::string downloads_dir() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return (std::filesystem::path(g_get_home_dir()) / "Downloads").string();
}

std::string unique_download_path(const std::string& dir, std::string name) {
  // Only the last path element of the page's suggestion, never a hidden or empty name.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  if (name.empty()) name = "download";
  std::filesystem::path base(name);
  std::string stem = base.stem().string(), ext = base.extension().string();
  std::filesystem::path candidate = std::filesystem::path(dir) / name;
  for (int i = 1; std::filesystem::exists(candidate) && i < 10000; ++i)
    candidate = std::filesystem::path(dir) / fmt::format("{} ({}){}", stem, i, ext);
  return candidate.string();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string dir = downloads_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string path = unique_download_path(dir, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path.c_str());
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* req = webkit_download_get_request(download);
  std::string uri = req ? webkit_uri_request_get_uri(req) : "";
  if (!is_page_blob_url(uri) && !uri.starts_with("data:")) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void gtk_detail::connect_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace tovrand
