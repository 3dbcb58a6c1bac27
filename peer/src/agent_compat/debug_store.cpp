/*
 * Keeps the latest request record and its reply record as one pair behind a mutex and renders that
 * pair as JSON. Readers get a copy, so serializing happens without the lock.
 */
#include "agent_compat/debug_store.hpp"

#include <utility>

namespace zurera {

void AgentDebugStore::begin_request(AgentRequestDebug record) {
  // Logging comes before the move below empties the record, and outside the lock so that slow
  // sinks don't block other users of the store.
  if (log_records_) write_agent_request_log(record);
  std::lock_guard lock(mutex_);
  snapshot_.request = std::move(record);
  snapshot_.response.reset();
}

void AgentDebugStore::record_response(AgentResponseDebug record) {
  if (log_records_) write_agent_response_log(record);
  std::lock_guard lock(mutex_);
  snapshot_.response = std::move(record);
}

AgentDebugSnapshot AgentDebugStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void store_response_debug(AgentDebugStore* store, const AgentResponseDebug& record) {
  if (store != nullptr) store->record_response(record);
}

std::string handle_debug_agent(const AgentDebugStore& store) {
  return to_ordered_json(store.snapshot())
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zurera
