#include "shell/gtk/gtk_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "shell/bridge.hpp"
#include "util/json.hpp"

namespace tovrand {

namespace {

// Exports (a settings backup, a rules file) are blob downloads made by the page itself;
// they are saved into the user's Downloads folder under a name that does not overwrite
// anything, and the page is told how each ended ("webview:download" with the object URL,
// the file name written or the failure), so it says saved only for a file on disk. Any
// other download is refused: the page never fetches files from elsewhere.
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

// What one download reports to the pages when it ends: the page that made the object URL
// knows it by that URL.
struct DownloadReport {
  GtkShell* shell = nullptr;
  std::string url;
  std::string error;  // set by a failure, or when the folder could not be made
  bool told = false;

  void tell(const Json& file_name, const Json& error_text) {
    if (told) return;
    told = true;
    shell->emit_to_pages("webview:download", dump_json(Json{{"url", url}, {"fileName", file_name}, {"error", error_text}}));
  }
};

DownloadReport* report_of(WebKitDownload* download) {
  return static_cast<DownloadReport*>(g_object_get_data(G_OBJECT(download), "tovrand-report"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string dir = downloads_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Nothing can be saved: the page hears why in the system's words (WebKit itself would only
  // say the load was cancelled), and the download goes no further.
  auto refuse = [&](const std::string& why) {
    if (auto* r = report_of(download)) r->tell(nullptr, why);
    webkit_download_cancel(download);
    return TRUE;
  };
  if (ec) return refuse(ec.message());
  if (!std::filesystem::is_directory(dir)) return refuse(std::strerror(ENOTDIR));
  std::string path = unique_download_path(dir, suggested ? suggested : "");
  // A folder that takes no new file is found out before WebKit starts.
  int probe = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (probe < 0) return refuse(std::strerror(errno));
  ::close(probe);
  ::unlink(path.c_str());
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path.c_str());
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  if (auto* r = report_of(download)) r->error = error && error->message ? error->message : "the download failed";
}

// Comes after a failure too: only then is the outcome known.
void on_download_finished(WebKitDownload* download, gpointer) {
  auto* r = report_of(download);
  if (!r) return;
  if (!r->error.empty()) {
    r->tell(nullptr, r->error);
    return;
  }
  std::string name;
  if (const gchar* dest = webkit_download_get_destination(download)) {
    gchar* path = g_filename_from_uri(dest, nullptr, nullptr);
    name = std::filesystem::path(path ? path : dest).filename().string();
    g_free(path);
  }
  if (name.empty()) r->tell(nullptr, "the download ended without a file");
  else r->tell(name, nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer shell) {
  WebKitURIRequest* req = webkit_download_get_request(download);
  std::string uri = req ? webkit_uri_request_get_uri(req) : "";
  if (!is_page_blob_url(uri) && !uri.starts_with("data:")) {
    webkit_download_cancel(download);
    return;
  }
  auto* report = new DownloadReport{static_cast<GtkShell*>(shell), uri};
  g_object_set_data_full(G_OBJECT(download), "tovrand-report", report,
                         [](gpointer p) { delete static_cast<DownloadReport*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace

void gtk_detail::connect_downloads(GtkShell* shell, WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), shell);
}

}  // namespace tovrand
