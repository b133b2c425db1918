#pragma once
// The platform layer. Everything that touches the window system, the web view, the
// tray, the credential store or the desktop goes through this interface; `gtk/` is the
// real backend and `headless/` the one used by tests and the command runner.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// The credential store: one entry per (service, user) holding a secret text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt = no such entry; an error = the store could not be used.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;
  virtual Status write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Status remove(std::string_view service, std::string_view user) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the main thread (the GTK loop, or the headless main loop); FIFO.
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Delivers an event to every window's page; returns at once, order per caller kept.
  virtual void emit_to_pages(std::string name, std::string payload_json) = 0;

  // Windows by label ("settings", "tray-hint").
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual bool window_exists(std::string_view label) const = 0;

  // Shows a URL in the default application; only the allowed schemes are accepted.
  virtual Status open_url(std::string_view url) = 0;

  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;

  virtual CredentialStore& credentials() = 0;
};

}  // namespace tovrand
