#include "shell/headless/headless_shell.hpp"

#include <future>

#include "shell/bridge.hpp"

namespace tovrand {

HeadlessShell::HeadlessShell(CredentialStore* store) : store_(store) {
  thread_ = std::thread([this] { loop(); });
}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeadlessShell::loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void HeadlessShell::post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void HeadlessShell::run_on_main_and_wait(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  post_to_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void HeadlessShell::emit_to_pages(std::string name, std::string payload_json) {
  {
    std::lock_guard lk(mu_);
    events_.push_back({std::move(name), std::move(payload_json)});
  }
  cv_.notify_all();
}

void HeadlessShell::show_window(std::string_view label) {
  std::lock_guard lk(mu_);
  visible_.insert(std::string(label));
}
void HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard lk(mu_);
  visible_.erase(std::string(label));
}
bool HeadlessShell::window_exists(std::string_view label) const {
  std::lock_guard lk(mu_);
  return label == "settings" || visible_.count(std::string(label));
}

Status HeadlessShell::open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return failf("Not allowed to open url {}", url);
  std::lock_guard lk(mu_);
  opened_.emplace_back(url);
  return {};
}

void HeadlessShell::exit(int code) {
  std::lock_guard lk(mu_);
  exit_code_ = code;
}

CredentialStore& HeadlessShell::credentials() { return store_ ? *store_ : memory_; }

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<RecordedEvent> HeadlessShell::events_named(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<RecordedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lk(mu_);
  events_.clear();
}

bool HeadlessShell::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::set<std::string> HeadlessShell::visible_windows() const {
  std::lock_guard lk(mu_);
  return visible_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lk(mu_);
  return exit_code_;
}

}  // namespace tovrand
