#pragma once
// Lines of a server-sent-event body and the JSON payload a line carries.
#include <functional>
#include <optional>
#include <string_view>

namespace zurera {

// The line that ends an OpenAI-style event stream.
inline constexpr std::string_view kDoneLine = "data: [DONE]";

// Calls on_line for each line of body, split at line feeds (a carriage return
// before the line feed dropped); a last piece without line feed counts when not empty.
void for_each_body_line(std::string_view body, const std::function<void(std::string_view)>& on_line);

// The payload of a stream line, both trimmed of Unicode white space: the rest of a
// "data:" line, or a raw JSON chunk line that begins with "{" and names the key
// "choices"; nothing for any other line.
std::optional<std::string_view> chunk_payload(std::string_view line);

// Whether a payload is a chat event: one JSON object whose "choices" is an
// array (a chat-completion chunk, its usage-only last one included). A server
// whose stream carries none gave no answer, whatever else it sent.
bool is_chat_event_payload(std::string_view payload);

}  // namespace zurera
