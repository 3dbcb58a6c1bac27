#include "agent_compat/tool_convert.hpp"

namespace zurera {
namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The first of the two members that is present, whatever its value.
Json* first_present(Json& object, std::string_view first, std::string_view second) {
  if (Json* value = json_member(object, first)) return value;
  return json_member(object, second);
}

void clean_in_place(Json& schema) {
  if (schema.is_array()) {
    for (Json& element : schema) clean_in_place(element);
    return;
  }
  if (!schema.is_object()) return;
  for (auto it = schema.begin(); it != schema.end();) {
    const std::string& key = it.key();
    const bool closed = key == "additionalProperties" && it->is_boolean() && !it->get<bool>();
    if (key == "title" || key == "$schema" || closed) {
      it = schema.erase(it);
      continue;
    }
    clean_in_place(*it);
    ++it;
  }
}

}  // namespace

Json clean_tool_schema(Json schema) {
  clean_in_place(schema);
  return schema;
}

std::optional<Json> convert_agent_tools(Json tool) {
  if (is_text(json_member(tool, "type"), "custom")) return std::nullopt;
  Json* function = json_member(tool, "function");
  if (function == nullptr) {
    Json* name = json_member(tool, "name");
    if (name == nullptr || !name->is_string()) return std::nullopt;
    Json* description = first_present(tool, "description", "desc");
    Json* schema = first_present(tool, "parameters", "input_schema");
    Json parameters = schema ? clean_tool_schema(std::move(*schema))
                             : Json{{"properties", Json::object()}, {"type", "object"}};
    Json converted_function = Json::object();
    converted_function["description"] = description ? std::move(*description) : Json("");
    converted_function["name"] = std::move(*name);
    converted_function["parameters"] = std::move(parameters);
    Json converted = Json::object();
    converted["function"] = std::move(converted_function);
    converted["type"] = "function";
    return converted;
  }
  if (Json* parameters = json_member(*function, "parameters")) {
    clean_in_place(*parameters);
  } else if (const auto input_schema = function->find("input_schema"); input_schema != function->end()) {
    Json cleaned = clean_tool_schema(std::move(*input_schema));
    function->erase(input_schema);
    (*function)["parameters"] = std::move(cleaned);
  }
  return tool;
}

}  // namespace zurera
