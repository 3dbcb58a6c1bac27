#pragma once
// A bounded set of remote addresses: the most recent `capacity` put in, the
// one put in (or put in again) longest ago dropped first.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace zurera::platform::libp2p::detail {

class RecentAddresses {
 public:
  explicit RecentAddresses(std::size_t capacity) : capacity_(capacity) {}

  void insert(const std::string& address) {
    erase(address);
    order_.push_back(address);
    where_.emplace(address, std::prev(order_.end()));
    if (order_.size() > capacity_) {
      where_.erase(order_.front());
      order_.pop_front();
    }
  }

  void erase(const std::string& address) {
    if (auto it = where_.find(address); it != where_.end()) {
      order_.erase(it->second);
      where_.erase(it);
    }
  }

  bool contains(const std::string& address) const { return where_.contains(address); }

 private:
  std::size_t capacity_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};

}  // namespace zurera::platform::libp2p::detail
