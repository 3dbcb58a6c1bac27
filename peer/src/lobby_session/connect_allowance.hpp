#pragma once
// Short-lived approvals of connection requests: which requester may open a
// session for which model under a connect request id. Every peer counts its
// ids from 1, so two requesters' ids may be equal: an allowance is kept under
// the requester and the id together, and one requester's grant or offer
// never touches another's. An allowance admits one session offer at most.
// Expiry is on the monotonic clock. Not locked: only the session's strand
// touches the table.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zurera {

class ConnectAllowanceTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectAllowanceTable(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  // Purges the expired entries, then grants (replacing the requester's own one under the same id).
  void grant(std::string req_id, std::string requested_by, std::string model,
             Clock::time_point now = Clock::now());

  // Purges the expired entries, removes the requester's one under req_id and
  // returns its model when it is still valid.
  std::optional<std::string> consume(const std::string& req_id, const std::string& requester,
                                     Clock::time_point now = Clock::now());

  std::size_t size() const { return entries_.size(); }

 private:
  struct Allowance {
    std::string model;
    Clock::time_point expires_at;
  };
  // (requester, connect request id)
  using Key = std::pair<std::string, std::string>;
  void purge(Clock::time_point now);

  std::chrono::milliseconds lifetime_;
  std::map<Key, Allowance> entries_;
};

}  // namespace zurera
