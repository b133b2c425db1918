#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives the browser's OAuth redirect.
// Connections are served side by side, each with its own read deadline, until one carries
// an authorization code with the run's state; that connection stays open so the browser
// learns how the sign-in ended. Idle connections never hold up the browser's.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// Limits on one redirect request.
inline constexpr std::int64_t kOAuthReadTimeoutMs = 5'000;
inline constexpr std::size_t kOAuthReadChunk = 4'096;
inline constexpr std::size_t kOAuthMaxRequestBytes = 8'191;  // reading stops once more arrived
// Connections read at the same time; a newer one drops the oldest.
inline constexpr std::size_t kOAuthMaxConnections = 32;

inline constexpr std::string_view kOAuthStateMismatch = "OAuth state mismatch on callback; aborting.";
inline constexpr std::string_view kOAuthTimedOut = "Timed out waiting for the OAuth redirect";

// The page the browser shows once the account is stored.
std::string_view oauth_success_page();
// The page the browser shows when the sign-in failed after the redirect (reason escaped).
std::string oauth_failure_page(std::string_view reason);

// The browser connection that brought the authorization code.
class OAuthCallback {
 public:
  struct Impl;
  explicit OAuthCallback(std::shared_ptr<Impl> impl, std::string code);
  const std::string& code() const { return code_; }
  // Writes the answer and closes the connection; a failure to write is ignored.
  Task<void> answer_success();
  Task<void> answer_failure(std::string_view reason);

 private:
  std::shared_ptr<Impl> impl_;
  std::string code_;
};

class OAuthListener {
 public:
  struct Impl;
  // Binds 127.0.0.1 on a port the system chooses. Fails with "Bind: {}", or with the
  // system's text alone when the port cannot be read back.
  static Result<OAuthListener> bind();
  std::uint16_t port() const;
  // Serves redirect requests until the deadline (monotonic milliseconds of `app_clock()`):
  // a request without code and error gets 404 and the wait goes on; an error parameter
  // with the right state ends the wait with `denial(error)`; a code or an error without
  // the right state closes the connection unanswered and ends the wait with the state
  // mismatch text. The first connection that ends the wait decides it; when the deadline
  // passes, the requests already being read are still judged. Past kOAuthMaxConnections
  // open connections the oldest is closed unanswered. The listener is closed whenever this
  // returns.
  Task<Result<OAuthCallback>> wait_for_code(std::string expected_state, std::int64_t deadline_steady_ms,
                                            std::string denial_prefix);
  void close();

 private:
  explicit OAuthListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrand
