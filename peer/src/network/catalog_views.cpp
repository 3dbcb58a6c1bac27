#include "network/catalog_views.hpp"

#include <chrono>

#include "platform/core/case_mapping.hpp"
#include "platform/json/timestamp.hpp"

namespace zurera {

namespace {

constexpr std::string_view kAnnotationKeys[] = {"_status",     "_peer",         "_peers",
                                                "_peer_count", "_loaded_count", "_clusters",
                                                "_swarms",     "_cluster_id",   "_swarm_id"};

// Before the first ":", or the whole name.
std::string_view name_family(std::string_view name) {
  return name.substr(0, name.find(':'));
}

// After the last ":", or the whole name.
std::string_view name_tag(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string utc_now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  return platform::json::format_rfc3339({seconds.count(), static_cast<std::uint32_t>(nanos.count())},
                                        platform::json::Fraction::micros);
}

Json completion_only() {
  return Json::array({"completion"});
}

}  // namespace

void copy_network_annotations(Json& target, const Json& entry) {
  if (const std::string* name = text_member(entry, "name")) target["name"] = *name;
  for (std::string_view key : kAnnotationKeys) {
    if (const Json* value = find_member(entry, key)) target[std::string(key)] = *value;
  }
  if (auto scope = network_scope(entry)) target["_network_scope"] = std::string(*scope);
}

std::string derived_parameter_size(std::string_view name) {
  std::string_view tag = name_tag(name);
  if (tag.size() < 2 || (tag.back() != 'b' && tag.back() != 'B')) return {};
  std::string_view number = tag;
  while (!number.empty() && (number.back() == 'b' || number.back() == 'B')) number.remove_suffix(1);
  for (char c : number) {
    if (!(c >= '0' && c <= '9') && c != '.') return {};
  }
  return platform::core::ascii_upper(tag);
}

Json network_model_tags_entry(const Json& entry) {
  const std::string* entry_name = text_member(entry, "name");
  std::string name = entry_name ? *entry_name : "unknown";
  std::string family(name_family(name));
  const Json* details = find_member(entry, "details");
  if (details && !details->is_object()) details = nullptr;

  std::string parameter_size;
  if (const std::string* given = details ? text_member(*details, "parameter_size") : nullptr;
      given && !given->empty()) {
    parameter_size = *given;
  } else {
    parameter_size = derived_parameter_size(name);
  }
  const std::string* quantization = details ? text_member(*details, "quantization_level") : nullptr;

  Json merged_details = {{"parent_model", ""},
                         {"format", "remote"},
                         {"family", family},
                         {"families", Json::array({family})},
                         {"parameter_size", parameter_size},
                         {"quantization_level", quantization ? *quantization : std::string()}};
  if (details) {
    for (const auto& [key, value] : details->items()) merged_details[key] = value;
  }
  merged_details["format"] = "remote";

  const std::string* digest = text_member(entry, "digest");
  const Json* modified_at = find_member(entry, "modified_at");
  const Json* size = find_member(entry, "size");

  Json tags = Json::object();
  tags["name"] = name;
  tags["model"] = name;
  tags["modified_at"] = modified_at ? *modified_at : Json(utc_now_rfc3339());
  tags["size"] = size ? *size : Json(1);
  tags["digest"] = digest && !digest->empty() ? *digest : std::string(kZeroDigest);
  tags["details"] = std::move(merged_details);
  copy_network_annotations(tags, entry);

  const Json* show_info = find_member(entry, "_show_info");
  if (!show_info || show_info->is_null()) {
    tags["_show_info"] = {{"name", name},
                          {"model", name},
                          {"modified_at", tags["modified_at"]},
                          {"size", tags["size"]},
                          {"digest", tags["digest"]},
                          {"details", tags["details"]},
                          {"capabilities", completion_only()},
                          {"remote", true}};
  }
  return tags;
}

Json network_model_show(const Json& entry) {
  if (const Json* show_info = find_member(entry, "_show_info"); show_info && !show_info->is_null())
    return *show_info;
  // Without a stored one, the tags entry carries the show body made from its fields.
  Json tags = network_model_tags_entry(entry);
  Json show = std::move(tags["_show_info"]);
  if (auto scope = network_scope(entry)) show["remote_scope"] = std::string(*scope);
  return show;
}

}  // namespace zurera
