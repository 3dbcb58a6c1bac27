/*
 * Extracts the plain text of a chat message whose content may be a string or a list of parts,
 * skipping parts that carry no text.
 */
#include "agent_compat/message_text.hpp"

namespace zurera {

std::vector<std::string> collect_text_parts(const Json::array_t& parts) {
  std::vector<std::string> texts;
  for (const Json& part : parts) {
    if (const std::string* text = json_text(part)) {
      texts.push_back(*text);
      continue;
    }
    const Json* type = json_member(part, "type");
    // The type is checked to be a string first, because get_ref throws on a value of another kind.
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    const Json* text = json_member(part, "text");
    if (text != nullptr && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::string message_content_text(const Json& message) {
  const Json* content = json_member(message, "content");
  if (content == nullptr) return {};
  if (const std::string* text = json_text(*content)) return *text;
  if (!content->is_array()) return {};
  std::string joined;
  // For example, the parts "a", a text part "b" and an image part give "ab".
  for (const std::string& text : collect_text_parts(content->get_ref<const Json::array_t&>())) joined += text;
  return joined;
}

}  // namespace zurera
