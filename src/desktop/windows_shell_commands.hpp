#pragma once
// The shell commands the page calls directly ("plugin:<name>|<command>"): each call is
// first decided against the windows' command permissions; of the granted ones only those
// the page uses are carried out here (event listen/unlisten, the app version, opening a
// URL, the window's scale factor). Every other granted command answers a clear error.
#include <string_view>

#include "app/app.hpp"
#include "config/permissions.hpp"
#include "shell/bridge.hpp"

namespace tovrand {

void handle_shell_command(const AppHandle& app, const config::CommandAuthority& authority,
                          std::string_view window_label, const BridgeCall& call, const Responder& respond);
// Routes the bridge's plug-in calls here; `authority` must outlive the process's windows.
void install_shell_command_handler(const AppHandle& app, const config::CommandAuthority& authority);

}  // namespace tovrand
