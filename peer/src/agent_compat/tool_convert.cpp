#include "agent_compat/tool_convert.hpp"

namespace zurera {
namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The first of the two members that is present, whatever its value.
const Json* first_present(const Json& object, std::string_view first, std::string_view second) {
  if (const Json* value = json_member(object, first)) return value;
  return json_member(object, second);
}

}  // namespace

Json clean_tool_schema(const Json& schema) {
  if (schema.is_array()) {
    Json cleaned = Json::array();
    for (const Json& element : schema) cleaned.push_back(clean_tool_schema(element));
    return cleaned;
  }
  if (schema.is_object()) {
    Json cleaned = Json::object();
    for (const auto& [key, value] : schema.items()) {
      if (key == "title" || key == "$schema") continue;
      if (key == "additionalProperties" && value.is_boolean() && !value.get<bool>()) continue;
      cleaned.emplace(key, clean_tool_schema(value));
    }
    return cleaned;
  }
  return schema;
}

std::optional<Json> convert_agent_tools(const Json& tool) {
  if (is_text(json_member(tool, "type"), "custom")) return std::nullopt;
  const Json* function = json_member(tool, "function");
  if (function == nullptr) {
    const Json* name = json_member(tool, "name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    const Json* description = first_present(tool, "description", "desc");
    const Json* schema = first_present(tool, "parameters", "input_schema");
    Json parameters = schema ? clean_tool_schema(*schema) : Json{{"properties", Json::object()}, {"type", "object"}};
    return Json{{"function",
                 {{"description", description ? *description : Json("")}, {"name", *name}, {"parameters", parameters}}},
                {"type", "function"}};
  }
  Json converted = tool;
  Json& converted_function = converted["function"];
  if (Json* parameters = json_member(converted_function, "parameters")) {
    *parameters = clean_tool_schema(*parameters);
  } else if (const Json* input_schema = json_member(converted_function, "input_schema")) {
    Json cleaned = clean_tool_schema(*input_schema);
    converted_function.erase("input_schema");
    converted_function["parameters"] = std::move(cleaned);
  }
  return converted;
}

}  // namespace zurera
