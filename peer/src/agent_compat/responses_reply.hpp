#pragma once
// A whole chat completion answered in the form of the Responses API: a message
// item for the reply text and one function-call item per tool call.
#include "agent_compat/id_clock.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

Json chat_completion_to_response(const Json& completion, const IdClock& source = system_id_clock());

}  // namespace zurera
