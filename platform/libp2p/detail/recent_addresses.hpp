#pragma once
// A bounded set of remote addresses: the most recent `capacity` put in, the
// one put in (or put in again) longest ago dropped first. Each is held with
// the number of times it was put in since it was last taken out or dropped.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace zurera::platform::libp2p::detail {

class RecentAddresses {
 public:
  explicit RecentAddresses(std::size_t capacity) : capacity_(capacity) {}

  // Puts `address` in, or in again; how many times it is in now.
  std::size_t insert(const std::string& address) {
    const std::size_t times = count(address) + 1;
    erase(address);
    order_.push_back(address);
    where_.emplace(address, Held{std::prev(order_.end()), times});
    if (order_.size() > capacity_) {
      where_.erase(order_.front());
      order_.pop_front();
    }
    return times;
  }

  void erase(const std::string& address) {
    if (auto it = where_.find(address); it != where_.end()) {
      order_.erase(it->second.at);
      where_.erase(it);
    }
  }

  bool contains(const std::string& address) const { return where_.contains(address); }

  // How many times `address` is in; 0 when it is not.
  std::size_t count(const std::string& address) const {
    auto it = where_.find(address);
    return it == where_.end() ? 0 : it->second.times;
  }

 private:
  struct Held {
    std::list<std::string>::iterator at;
    std::size_t times;
  };
  std::size_t capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Held> where_;
};

}  // namespace zurera::platform::libp2p::detail
