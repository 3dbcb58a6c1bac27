#pragma once
// The two outside sources of the agent adapter: random version-4 UUIDs for the
// ids it makes up, and the system clock. Tests hand in fixed ones.
#include <cstdint>
#include <functional>
#include <string>

namespace zurera {

struct IdClock {
  // The 32 lowercase hexadecimal digits of a random version-4 UUID, without hyphens.
  std::function<std::string()> uuid_hex;
  // Whole seconds since the Unix epoch; 0 when the clock reads earlier.
  std::function<std::uint64_t()> unix_seconds;
};

// Random UUIDs from the platform's random device and the system clock.
const IdClock& system_id_clock();

// "call_" + 32 hex digits: the id of a tool call made up here.
std::string new_tool_call_id(const IdClock& source);
// "resp_" + 32 hex digits: the id of a Responses-API reply.
std::string new_response_id(const IdClock& source);

}  // namespace zurera
