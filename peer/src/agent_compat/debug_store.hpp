#pragma once
// The last agent request and the reply to it, shared by every request task and
// read by GET /debug/agent. Holds one pair only; each new request replaces the
// request record and clears the reply record.
#include <mutex>
#include <string>

#include "agent_compat/debug_records.hpp"

namespace zurera {

class AgentDebugStore {
 public:
  // A new request: its record replaces the last one, the reply record is cleared.
  void begin_request(AgentRequestDebug record);
  // The reply to the current request was examined.
  void record_response(AgentResponseDebug record);
  AgentDebugSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  AgentDebugSnapshot snapshot_;
};

// The examined reply of a request: logged (when agent debugging is on) and,
// when there is a store, recorded there.
void store_response_debug(AgentDebugStore* store, const AgentResponseDebug& record);

// The body of GET /debug/agent (status 200, Content-Type application/json):
// {"request": record or null, "response": record or null}.
inline constexpr const char* kDebugAgentContentType = "application/json";
std::string handle_debug_agent(const AgentDebugStore& store);

}  // namespace zurera
