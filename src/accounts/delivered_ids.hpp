#pragma once
// The provider ids of the messages one watcher has handed to the page. A later poll or
// catch-up of the same watcher passes over them before anything is downloaded: a message
// left in the inbox is listed again and again.
//
// A hand-over ends at the page's decision. Until the page has recorded one for a message
// (it says so with `mark_messages_decided`), the id is only held for this run: mail still
// waiting in the page's queue when the program quits is handed over again by the next run's
// catch-up. Decided ids are kept per account in the data folder, each with the time the
// message was received, for as long as a catch-up can still list it: ids received before
// the window of the latest catch-up are let go, so the kept set follows the window rather
// than a count. A message downloaded whole that yields no record is settled here at once
// (the same bytes would yield none again).
//
// The set of an account is one object for the whole process (`kept_for`), shared by its
// watcher and the page's command; every member takes the object's lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace tovrand {

// A guard for memory, far above what a 12-hour window of one inbox holds; the window, not
// this, is what lets ids go.
inline constexpr std::size_t kDeliveredIdsCapacity = 50'000;
// Ids are kept this long past the start of the latest catch-up's window: listings compare
// whole seconds, and a provider's date may differ from this machine's clock.
inline constexpr std::uint64_t kDeliveredIdsWindowSlackMs = 86'400'000;

class DeliveredIds {
 public:
  explicit DeliveredIds(std::size_t capacity = kDeliveredIdsCapacity) : capacity_(capacity ? capacity : 1) {}
  DeliveredIds(const DeliveredIds&) = delete;
  DeliveredIds& operator=(const DeliveredIds&) = delete;

  // The account's set, shared by everything in this process that asks for it; read from
  // its file the first time (empty when there is none). A file that cannot be read is
  // logged and set aside; a data folder whose `delivered-ids` is a symbolic link is refused
  // (logged; nothing is read or written through it).
  static std::shared_ptr<DeliveredIds> kept_for(const std::string& account_id,
                                                std::size_t capacity = kDeliveredIdsCapacity);

  // True when `id` was handed over in this run or decided in any run.
  bool contains(const std::string& id) const;
  // Handed to the page now; kept in memory only, until the page decides it.
  void add(const std::string& id, std::optional<std::uint64_t> received_ms = std::nullopt);
  // Done with for good without the page (downloaded, but no record to hand over).
  void settle(const std::string& id, std::optional<std::uint64_t> received_ms = std::nullopt);
  // The page has recorded a decision for each of `ids`: they are written to the account's
  // file before this returns; the write's failure is the result.
  Status decide(const std::vector<std::string>& ids);
  // Lets go of decided ids received before `since_ms` less the slack: no catch-up from
  // here on lists them.
  void forget_received_before(std::uint64_t since_ms);
  std::size_t size() const;
  std::size_t decided_size() const;

  // Writes the decided set to its account's file when it changed since the last write
  // landed. A failed write is logged once per failure streak and tried again after the next
  // pass; a set not kept for an account, or one whose account was removed, writes nothing.
  void save_if_added();

 private:
  struct Decided {
    std::uint64_t received_ms;
    std::multimap<std::uint64_t, std::string>::iterator by_time;
  };
  void decide_locked(const std::string& id, std::optional<std::uint64_t> received_ms);
  Status write_locked();
  static std::uint64_t now_ms();

  mutable std::mutex mu_;
  std::size_t capacity_;
  // Handed over in this run, no decision yet: least recently listed first.
  mutable std::list<std::string> handed_order_;
  mutable std::unordered_map<std::string, std::pair<std::list<std::string>::iterator, std::optional<std::uint64_t>>>
      handed_;
  std::unordered_map<std::string, Decided> decided_;
  std::multimap<std::uint64_t, std::string> decided_by_time_;
  std::optional<std::string> account_id_;
  bool changed_ = false;
};

// The account's file, or nothing for an id that cannot name a file.
std::optional<std::filesystem::path> delivered_ids_path(const std::string& account_id);
// Removes the account's file (with the account); later saves of its watcher write nothing.
Status remove_delivered_ids(const std::string& account_id);
// A new process, for tests that run a watcher again as after a restart: every set is read
// from its file again, and what was only handed over is forgotten.
void forget_delivered_ids_for_tests();

}  // namespace tovrand
