#pragma once
// The text of a chat message: a string content as it is, an array content as its
// text parts joined without separator, anything else as the empty text.
#include <string>
#include <vector>

#include "platform/json/json_value.hpp"

namespace zurera {

// In order: each JSON string element, and the "text" of each {"type": "text"} part.
std::vector<std::string> collect_text_parts(const Json::array_t& parts);
std::string message_content_text(const Json& message);

}  // namespace zurera
