#pragma once
// The provider ids of the messages one watcher has handed to the page. A later poll or
// catch-up of the same watcher passes over them before anything is downloaded: a message
// left in the inbox is listed again and again, and the page drops what it has seen anyway.
// Bounded: past the capacity the id listed least recently goes first, so ids a listing
// still returns stay while ids long gone from the inbox make room.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace tovrand {

// Four full listings of 500 messages.
inline constexpr std::size_t kDeliveredIdsCapacity = 2'000;

class DeliveredIds {
 public:
  explicit DeliveredIds(std::size_t capacity = kDeliveredIdsCapacity) : capacity_(capacity ? capacity : 1) {}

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
  }
  std::size_t size() const { return index_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::string> order_;  // least recently listed first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

}  // namespace tovrand
