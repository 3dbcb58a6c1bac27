#include "agent_compat/tool_call_detect.hpp"

#include "platform/core/text.hpp"

namespace zurera {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// The name of a call object, or nullptr when the value is no call.
const std::string* call_name(const Json& value) {
  const Json* name = json_member(value, "name");
  if (name == nullptr || !name->is_string() || json_member(value, "arguments") == nullptr) return nullptr;
  return name->get_ptr<const std::string*>();
}

// Length of the object that opens text (which begins with "{"), braces inside
// strings skipped; 0 when the text ends first.
std::size_t balanced_object_length(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"' && !escaped) in_string = false;
      escaped = c == '\\' && !escaped;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return i + 1;
      --depth;
    }
  }
  return 0;
}

}  // namespace

Json build_tool_call(std::uint64_t index, const std::string& name, const Json& arguments,
                     const IdClock& source) {
  Json argument_text = arguments.is_string() ? arguments : Json(compact_json(arguments));
  return {{"function", {{"arguments", std::move(argument_text)}, {"name", name}}},
          {"id", new_tool_call_id(source)},
          {"index", index},
          {"type", "function"}};
}

std::optional<Json> tool_calls_from_json(const Json& value, const IdClock& source) {
  if (value.is_object()) {
    const std::string* name = call_name(value);
    if (name == nullptr) return std::nullopt;
    return Json::array({build_tool_call(0, *name, *json_member(value, "arguments"), source)});
  }
  if (!value.is_array()) return std::nullopt;
  Json calls = Json::array();
  std::uint64_t index = 0;
  for (const Json& element : value) {
    if (const std::string* name = call_name(element)) {
      calls.push_back(build_tool_call(index, *name, *json_member(element, "arguments"), source));
    }
    ++index;
  }
  if (calls.empty()) return std::nullopt;
  return calls;
}

std::optional<Json> parse_tool_call_text(std::string_view text, const IdClock& source) {
  if (auto whole = parse_json_value(text)) {
    if (auto calls = tool_calls_from_json(*whole, source)) return calls;
  }
  const std::string_view start = platform::core::trim_unicode_start(text);
  if (start.empty() || start.front() != '{') return std::nullopt;
  const std::size_t length = balanced_object_length(start);
  if (length == 0) return std::nullopt;
  const auto object = parse_json_value(start.substr(0, length));
  if (!object) return std::nullopt;
  return tool_calls_from_json(*object, source);
}

std::optional<Json> detect_text_tool_calls(std::string_view text, const IdClock& source) {
  const std::string_view trimmed = platform::core::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto calls = parse_tool_call_text(trimmed, source)) return calls;
  if (trimmed.starts_with(kFence)) {
    std::string_view inner = trimmed;
    while (inner.starts_with(kJsonFence)) inner.remove_prefix(kJsonFence.size());
    while (inner.starts_with(kFence)) inner.remove_prefix(kFence.size());
    while (inner.ends_with(kFence)) inner.remove_suffix(kFence.size());
    if (auto calls = parse_tool_call_text(platform::core::trim_unicode(inner), source)) return calls;
  }
  const std::size_t brace = trimmed.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  return parse_tool_call_text(trimmed.substr(brace), source);
}

}  // namespace zurera
