#pragma once
// The real shell: GTK 3 windows with WebKitGTK web views serving the embedded page on the
// app scheme. Only this folder includes GTK and WebKit.
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "app/app.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tovrand {

struct GtkWindowOptions {
  std::string label;
  std::string title;
  std::string page_path;  // "/index.html"
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool decorated = true, resizable = true, visible = true, skip_taskbar = false, always_on_top = false;
};

class GtkShell : public Shell {
 public:
  GtkShell(config::AppContext ctx, CredentialStore* store);
  ~GtkShell() override;

  // Sets up GTK and the web context; call once on the main thread before anything else.
  Status init();
  // Creates a window with a web view showing `page_path` of the embedded files.
  Status create_window(const AppHandle& app, const GtkWindowOptions& opts);
  void destroy_window(std::string_view label);
  GtkWidget* native_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  // Runs the GTK main loop until exit().
  int run_loop();

  // Called on the main thread when the machine resumes from sleep.
  void set_resume_handler(std::function<void()> fn);
  // Called on the main thread for a close request; return true when handled (default: hide).
  void set_close_handler(std::function<bool(std::string_view label)> fn);
  // A close request from the window system (the title bar's close button).
  void request_close(std::string_view label);

  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit_to_pages(std::string name, std::string payload_json) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool window_exists(std::string_view label) const override;
  Status open_url(std::string_view url) override;
  void exit(int code) override;
  CredentialStore& credentials() override;

  const std::string& launch_key() const { return launch_key_; }
  const config::AppContext& context() const { return ctx_; }

  struct Window;
 private:
  static int drain_queue(void* self);
  void watch_resume();

  config::AppContext ctx_;
  CredentialStore* store_;
  std::string launch_key_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::mutex q_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  int exit_code_ = 0;
  std::function<void()> on_resume_;
  std::function<bool(std::string_view)> on_close_;
  unsigned long main_thread_ = 0;
};

}  // namespace tovrand
