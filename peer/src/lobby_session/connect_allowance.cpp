/*
 * Keeps the approvals in a map and drops expired ones on each grant and consume, so the table
 * needs no timer of its own.
 */
#include "lobby_session/connect_allowance.hpp"

namespace zurera {

void ConnectAllowanceTable::purge(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

void ConnectAllowanceTable::grant(std::string req_id, std::string requested_by, std::string model,
                                  Clock::time_point now) {
  purge(now);
  // Under an id still held by the same requester, this overwrites both the model and the expiry.
  entries_[Key(std::move(requested_by), std::move(req_id))] = Allowance{std::move(model), now + lifetime_};
}

std::optional<std::string> ConnectAllowanceTable::consume(const std::string& req_id,
                                                          const std::string& requester,
                                                          Clock::time_point now) {
  purge(now);
  auto it = entries_.find(Key(requester, req_id));
  if (it == entries_.end()) return std::nullopt;
  // Taken out before the erase, which invalidates the iterator.
  Allowance allowance = std::move(it->second);
  entries_.erase(it);
  if (now >= allowance.expires_at) return std::nullopt;
  return std::move(allowance.model);
}

}  // namespace zurera
