// The two commands of the window and tray area that the page can reach.
#include "app/dispatch.hpp"
#include "desktop/tray.hpp"
#include "desktop/windows.hpp"

namespace tovrand {

namespace {

void register_tray_commands(CommandTable& t) {
  t.add_sync("show_settings", {}, [](CommandContext& c) -> CommandResult {
    show_main_window(c.app);
    return Json(nullptr);
  });
  t.add_sync("refresh_briefing_tray", {}, [](CommandContext& c) -> CommandResult {
    refresh_tray(c.app);
    return Json(nullptr);
  });
}

const CommandRegistrar reg(register_tray_commands);

}  // namespace
}  // namespace tovrand
