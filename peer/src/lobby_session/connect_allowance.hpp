#pragma once
// Short-lived approvals of connection requests: which requester may open a
// session for which model under a connect request id. An allowance admits one
// session offer at most; a check that fails uses it up too. Expiry is on the
// monotonic clock. Not locked: only the session's strand touches the table.
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

namespace zurera {

class ConnectAllowanceTable {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectAllowanceTable(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {}

  // Purges the expired entries, then grants (replacing one under the same id).
  void grant(std::string req_id, std::string requested_by, std::string model,
             Clock::time_point now = Clock::now());

  // Purges the expired entries, removes the one under req_id and returns its
  // model when it is still valid and was granted to this requester.
  std::optional<std::string> consume(const std::string& req_id, const std::string& requester,
                                     Clock::time_point now = Clock::now());

  std::size_t size() const { return entries_.size(); }

 private:
  struct Allowance {
    std::string requested_by;
    std::string model;
    Clock::time_point expires_at;
  };
  void purge(Clock::time_point now);

  std::chrono::milliseconds lifetime_;
  std::unordered_map<std::string, Allowance> entries_;
};

}  // namespace zurera
