// How a unit of work tells its view that the account's requests wait out the provider's
// request to slow down: one notice per new end of the wait, one when they go on.
#include <chrono>
#include <cmath>
#include <mutex>

#include "mailbox/mailbox.hpp"

namespace tovrand::mailbox {

namespace {

// Many requests held at once are one notice: only a later end of the wait is told again.
struct WaitNotice {
  ProviderWaitCalls calls;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> until;

  void note(std::chrono::milliseconds wait) {
    using namespace std::chrono;
    std::unique_lock lk(mu);
    auto now = steady_clock::now();
    if (wait.count() > 0) {
      auto at = now + wait;
      if (until && at < *until + seconds(1)) return;
      until = at;
      lk.unlock();
      if (calls.waiting) calls.waiting(static_cast<std::int64_t>(std::ceil(duration<double>(wait).count())));
      return;
    }
    if (!until || now + milliseconds(500) < *until) return;  // the account is still held
    until.reset();
    lk.unlock();
    if (calls.going_on) calls.going_on();
  }
};

}  // namespace

ProviderWaits::ProviderWaits(const std::string& token, ProviderWaitCalls calls) {
  auto notice = std::make_shared<WaitNotice>();
  notice->calls = std::move(calls);
  watch_ = std::make_unique<HttpHoldWatch>(
      token, [notice](std::chrono::milliseconds wait) { notice->note(wait); },
      [count = refusals_] { count->fetch_add(1); });
}

}  // namespace tovrand::mailbox
