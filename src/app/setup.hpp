#pragma once
// The setup sequence that runs once on the main thread before any other event.
#include "app/app.hpp"

namespace tovrand {

// Returns an error only for failures that must end the process.
Status setup(const AppHandle& app);

}  // namespace tovrand
