#include "support/headless_app.hpp"

#include "util/app_log.hpp"

namespace tovrand::test {

HeadlessApp::HeadlessApp() {
  reset_app_log_for_tests();
  init_app_log_at(data_.path());
  reset_app_handle_slot_for_tests();
  store_app_handle(handle());
}

HeadlessApp::~HeadlessApp() {
  reset_app_handle_slot_for_tests();
  reset_app_log_for_tests();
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
