#pragma once
// The setup sequence that runs once on the main thread before any other event.
#include <string_view>

#include "app/app.hpp"

namespace tovrand {

// Returns an error only for failures that must end the process (the tray cannot be built).
Status setup(const AppHandle& app);

// The steps of the sequence that stand on their own.
// Switches start at login on once per installation ("autostart_default_applied" in
// "settings.json"), or writes its entry anew when the flag is set and it is still on.
void apply_autostart_default(const AppHandle& app);
// The process-wide hook for a failure that ends the process: the panic line of
// util/panic.hpp on standard error.
void install_panic_hook();

}  // namespace tovrand
