/*
 * Edits a request body in place to ask for stream usage and to fill in output length and context
 * size, and can undo the usage edit. Values the client chose are respected where they are large
 * enough or mean no limit. Each edit decides first and writes last, so a refused edit leaves the
 * body untouched.
 */
#include "agent_compat/request_shaping.hpp"

namespace zurera {
namespace {

// "options" of the body, added as an empty object when absent; nullptr when it is
// present but no object (the body then stays unchanged).
Json* options_for_write(Json& body) {
  auto it = body.find("options");
  if (it == body.end()) it = body.emplace("options", Json::object()).first;
  return it->is_object() ? &*it : nullptr;
}

}  // namespace

bool ensure_stream_usage_option(Json& body) {
  return add_stream_usage_option(body) != AddedUsageOption::none;
}

AddedUsageOption add_stream_usage_option(Json& body) {
  const Json* stream = json_member(body, "stream");
  if (stream == nullptr || !stream->is_boolean() || !stream->get<bool>()) return AddedUsageOption::none;
  auto it = body.find("stream_options");
  if (it == body.end()) {
    body["stream_options"] = Json::object({{"include_usage", true}});
    return AddedUsageOption::stream_options;
  }
  // A client's own include_usage stays, even when it is false.
  if (!it->is_object() || it->contains("include_usage")) return AddedUsageOption::none;
  (*it)["include_usage"] = true;
  return AddedUsageOption::include_usage;
}

bool remove_added_usage_option(Json& body, AddedUsageOption added) {
  if (!body.is_object()) return false;
  const auto it = body.find("stream_options");
  if (it == body.end()) return false;
  switch (added) {
    case AddedUsageOption::none:
      return false;
    case AddedUsageOption::include_usage:
      // Only the added member goes; the client's stream_options object remains, even if it is now
      // empty.
      return it->is_object() && it->erase("include_usage") > 0;
    case AddedUsageOption::stream_options:
      body.erase(it);
      return true;
  }
  return false;
}

bool apply_default_num_ctx(Json& body, std::optional<std::uint64_t> default_value) {
  if (!default_value || *default_value == 0 || !body.is_object()) return false;
  if (const Json* options = json_member(body, "options")) {
    if (const Json* current = json_member(*options, "num_ctx")) {
      const auto value = json_u64(*current);
      // The default acts as a minimum: with 8192, a num_ctx of 4096 is raised and 16384 is kept. A
      // value that does not read as an unsigned integer is replaced.
      if (value && *value >= *default_value) return false;
    }
  }
  // Called only once a write is certain, because it may add an empty options object to the body.
  Json* options = options_for_write(body);
  if (options == nullptr) return false;
  (*options)["num_ctx"] = *default_value;
  return true;
}

bool apply_default_num_predict(Json& body, std::optional<std::uint64_t> default_value) {
  if (!body.is_object()) return false;
  std::optional<std::int64_t> current;
  if (const Json* options = json_member(body, "options")) {
    if (const Json* value = json_member(*options, "num_predict")) current = json_i64(*value);
  }
  // A num_predict of -1 is left alone, whatever the default or max_tokens.
  if (current == -1) return false;
  std::uint64_t target = 0;
  if (current && *current >= 1) {
    // A positive value is only ever raised to the default, and max_tokens plays no part: with a
    // default of 500, 100 becomes 500 and 800 stays. The cast keeps the value because it is at
    // least 1.
    if (!default_value || static_cast<std::uint64_t>(*current) >= *default_value) return false;
    target = *default_value;
  } else {
    // Reached when num_predict is absent, zero, unreadable or negative other than -1. The client's
    // max_tokens then wins over the default, even when smaller: 64 with a default of 500 gives 64.
    const Json* max_tokens = json_member(body, "max_tokens");
    const auto max_value = max_tokens ? json_u64(*max_tokens) : std::nullopt;
    if (max_value) {
      target = *max_value;
    } else if (default_value) {
      target = *default_value;
    } else {
      return false;
    }
  }
  Json* options = options_for_write(body);
  if (options == nullptr) return false;
  (*options)["num_predict"] = target;
  return true;
}

}  // namespace zurera
