/*
 * Opens the log, stores the app handle, then writes one startup line.
 */
#include "app/setup.hpp"

#include "util/app_log.hpp"

namespace tovrand {

Status setup(const AppHandle& app) {
  init_app_log();
  store_app_handle(app);
  write_app_log("[tovrand:app] stage=startup version=runtime");
  return {};
}

}  // namespace tovrand
