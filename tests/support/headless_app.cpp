#include "support/headless_app.hpp"

#include <thread>

#include "util/app_log.hpp"

namespace tovrand::test {

HeadlessApp::HeadlessApp() : state(*new AppState()), shell(*new HeadlessShell()) {
  reset_app_log_for_tests();
  init_app_log_at(data_.path());
  reset_app_handle_slot_for_tests();
  store_app_handle(handle());
}

HeadlessApp::~HeadlessApp() {
  // Stop the watchers the test started; tasks end at their next suspension point.
  auto tasks = state.watchers.with([](auto& m) {
    std::vector<TaskHandle> out;
    for (auto& [id, h] : m) out.push_back(h);
    m.clear();
    return out;
  });
  for (auto& t : tasks) t.abort();
  bool all_done = false;
  for (int i = 0; i < 300 && !all_done; ++i) {
    all_done = true;
    for (auto& t : tasks) all_done = all_done && t.finished();
    if (!all_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reset_app_handle_slot_for_tests();
  reset_app_log_for_tests();
  if (all_done) {
    delete &shell;
    delete &state;
  }
  // Otherwise a task is still inside blocking work and will touch them when it returns:
  // they stay alive until the test process ends.
}

Reply HeadlessApp::call(const std::string& cmd, Json args, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<Reply>>();
  auto fut = done->get_future();
  shell.run_on_main_and_wait([&] {
    bool known = invoke_handler(handle(), command_table(), cmd, std::move(args), [done](bool ok, std::string json) {
      done->set_value(Reply{ok, Json::parse(json)});
    });
    if (!known) done->set_value(Reply{false, Json(unknown_command_text(cmd))});
  });
  if (fut.wait_for(timeout) != std::future_status::ready) return Reply{false, Json("test: no answer in time")};
  return fut.get();
}

}  // namespace tovrand::test
