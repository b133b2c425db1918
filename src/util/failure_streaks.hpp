#pragma once
// Writers that nobody waits on (a watcher's checkpoint every poll, window geometry, the log
// line itself) tell a failure once per streak rather than at every attempt. A streak is kept
// per key (a file name); it ends with a success and goes on under another error.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tovrand {

class FailureStreaks {
 public:
  // True when `outcome` failed with another error than the one last told for `key` (then
  // the caller tells it); a success ends the key's streak.
  bool first_of_streak(std::string_view key, const Status& outcome) {
    std::lock_guard lk(mu_);
    auto it = told_.find(key);
    if (outcome) {
      if (it != told_.end()) told_.erase(it);
      return false;
    }
    if (it == told_.end()) {
      told_.emplace(std::string(key), outcome.error());
      return true;
    }
    if (it->second == outcome.error()) return false;
    it->second = outcome.error();
    return true;
  }
  void reset() {
    std::lock_guard lk(mu_);
    told_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> told_;
};

}  // namespace tovrand
