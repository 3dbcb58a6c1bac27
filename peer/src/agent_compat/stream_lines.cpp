#include "agent_compat/stream_lines.hpp"

#include "platform/core/text.hpp"
#include "platform/json/json_value.hpp"

namespace zurera {

void for_each_body_line(std::string_view body, const std::function<void(std::string_view)>& on_line) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    if (end == std::string_view::npos) {
      on_line(body);
      return;
    }
    std::string_view line = body.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
    body.remove_prefix(end + 1);
  }
}

std::optional<std::string_view> chunk_payload(std::string_view line) {
  const std::string_view trimmed = platform::core::trim_unicode(line);
  if (trimmed.starts_with("data:")) return platform::core::trim_unicode(trimmed.substr(5));
  if (trimmed.starts_with('{') && trimmed.find("\"choices\"") != std::string_view::npos) return trimmed;
  return std::nullopt;
}

bool is_chat_event_payload(std::string_view payload) {
  // Cheap for what is no JSON at all, the usual junk: the reader stops at its first byte.
  const std::optional<Json> value = parse_json_value(payload);
  if (!value) return false;
  const Json* choices = json_member(*value, "choices");
  return choices != nullptr && choices->is_array();
}

}  // namespace zurera
