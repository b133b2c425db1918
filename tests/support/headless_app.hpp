#pragma once
// A headless application for command tests: shell, state and a temporary app data folder.
#include <chrono>
#include <future>

#include "app/dispatch.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace tovrand::test {

struct Reply {
  bool ok = false;
  Json value;  // the result, or the error value
};

class HeadlessApp {
 public:
  HeadlessApp();
  ~HeadlessApp();
  AppHandle handle() { return AppHandle{&shell, &state}; }
  // Invokes a command as the page would (on the main thread) and waits for the answer.
  // An unknown command answers {ok=false, value="command X not found"}.
  Reply call(const std::string& cmd, Json args = Json::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::filesystem::path& data_dir() const { return data_.path(); }

  ScopedAppDataDir data_;
  // On the heap: a watcher still inside blocking work when the test ends keeps using them,
  // so they are only freed once every watcher task has finished (see the destructor).
  AppState& state;
  HeadlessShell& shell;
};

}  // namespace tovrand::test
