#pragma once
// A complete shell without a window system: its "main thread" is a thread of its own that
// runs posted work in order; events, opened URLs and window changes are recorded so tests
// and the command runner can see them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "shell/memory_credential_store.hpp"
#include "shell/shell.hpp"

namespace tovrand {

struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(CredentialStore* store = nullptr);
  ~HeadlessShell() override;

  void post_to_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit_to_pages(std::string name, std::string payload_json) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  bool window_exists(std::string_view label) const override;
  Status open_url(std::string_view url) override;
  void exit(int code) override;
  CredentialStore& credentials() override;

  // Runs `fn` on the main thread and waits for it.
  void run_on_main_and_wait(std::function<void()> fn);
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear_events();
  // Waits until at least `count` events named `name` were emitted; false on time-out.
  bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<std::string> opened_urls() const;
  std::set<std::string> visible_windows() const;
  std::optional<int> exit_code() const;
  MemoryCredentialStore& memory_store() { return memory_; }

 private:
  void loop();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> opened_;
  std::set<std::string> visible_{"settings"};
  std::optional<int> exit_code_;
  MemoryCredentialStore memory_;
  CredentialStore* store_;
};

}  // namespace tovrand
