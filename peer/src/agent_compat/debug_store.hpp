#pragma once
// The last agent request and the reply to it, shared by every request task and
// read by GET /debug/agent. Holds one pair only; each new request replaces the
// request record and clears the reply record. When made with log_records (the
// start-up reads ZURERA_AGENT_DEBUG for it), each record is also written to the log.
#include <mutex>
#include <string>

#include "agent_compat/debug_records.hpp"

namespace zurera {

class AgentDebugStore {
 public:
  explicit AgentDebugStore(bool log_records = false) : log_records_(log_records) {}

  // A new request: its record replaces the last one, the reply record is cleared.
  void begin_request(AgentRequestDebug record);
  // The reply to the current request was examined.
  void record_response(AgentResponseDebug record);
  AgentDebugSnapshot snapshot() const;

 private:
  const bool log_records_;
  mutable std::mutex mutex_;
  AgentDebugSnapshot snapshot_;
};

// The examined reply of a request, recorded in the store when there is one.
void store_response_debug(AgentDebugStore* store, const AgentResponseDebug& record);

// The body of GET /debug/agent (status 200, Content-Type application/json):
// {"request": record or null, "response": record or null}.
inline constexpr const char* kDebugAgentContentType = "application/json";
std::string handle_debug_agent(const AgentDebugStore& store);

}  // namespace zurera
