#pragma once
// The provider ids of the messages one watcher has handed to the page. A later poll or
// catch-up of the same watcher passes over them before anything is downloaded: a message
// left in the inbox is listed again and again, and the page drops what it has seen anyway.
// Bounded: past the capacity the id listed least recently goes first, so ids a listing
// still returns stay while ids long gone from the inbox make room.
// A watcher's set is kept per account in the data folder, so a restart's catch-up does not
// download again what an earlier run handed over; it is written when a pass that added ids
// ends, never on every add.
#include <cstddef>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.hpp"

namespace tovrand {

// Four full listings of 500 messages.
inline constexpr std::size_t kDeliveredIdsCapacity = 2'000;

class DeliveredIds {
 public:
  explicit DeliveredIds(std::size_t capacity = kDeliveredIdsCapacity) : capacity_(capacity ? capacity : 1) {}
  // The iterators in the index point into this object's own list.
  DeliveredIds(const DeliveredIds&) = delete;
  DeliveredIds& operator=(const DeliveredIds&) = delete;
  DeliveredIds(DeliveredIds&&) = default;
  DeliveredIds& operator=(DeliveredIds&&) = default;

  // The account's set as its last write left it (empty when there is none); later
  // `save_if_added` calls write it back. A file that cannot be read is logged and set aside.
  static DeliveredIds kept_for(const std::string& account_id, std::size_t capacity = kDeliveredIdsCapacity);

  // True when `id` was delivered; a hit counts as a fresh listing of it.
  bool contains(const std::string& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }
  void add(const std::string& id) {
    if (contains(id)) return;
    if (index_.size() >= capacity_) {
      index_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    index_.emplace(id, std::prev(order_.end()));
    added_ = true;
  }
  std::size_t size() const { return index_.size(); }

  // Writes the set to its account's file when ids were added since the last write landed.
  // A failed write is logged once per failure streak and tried again after the next pass;
  // a set not kept for an account, or one whose account was removed, writes nothing.
  void save_if_added();

 private:
  std::size_t capacity_;
  std::list<std::string> order_;  // least recently listed first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
  std::optional<std::string> account_id_;
  bool added_ = false;
};

// The account's file, or nothing for an id that cannot name a file.
std::optional<std::filesystem::path> delivered_ids_path(const std::string& account_id);
// Removes the account's file (with the account); later saves of its watcher write nothing.
Status remove_delivered_ids(const std::string& account_id);

}  // namespace tovrand
