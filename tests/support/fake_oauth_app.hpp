#pragma once
// A headless application wired to fake Google and Microsoft sign-in services, for the
// connect-flow tests: settings point at the fakes, process-wide account state starts
// empty, and watchers a flow started are stopped before the application goes away.
#include <chrono>
#include <optional>
#include <string>

#include "support/fake_oauth.hpp"
#include "support/headless_app.hpp"

namespace tovrand::test {

class OAuthTestApp {
 public:
  OAuthTestApp();
  ~OAuthTestApp();
  OAuthTestApp(const OAuthTestApp&) = delete;

  // Invokes the connect command and returns the authorization URL it opened ("" when the
  // command failed or opened nothing in time).
  std::string start(const std::string& command);
  // The payload of the `n`-th event of that name (1-based), waiting for it.
  std::optional<Json> wait_event(const std::string& name, std::size_t n = 1,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Stops every watcher in the state and waits until their tasks ended.
  void stop_watchers();

  FakeOAuthServer google{FakeOAuthKind::Google};
  FakeOAuthServer microsoft{FakeOAuthKind::Microsoft};
  HeadlessApp app;

 private:
  Settings saved_;
};

}  // namespace tovrand::test
