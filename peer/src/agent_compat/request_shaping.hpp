#pragma once
// In-place edits of a chat request body before it goes to an LLM server: a
// streamed reply ends with a usage report, and the generation options carry the
// configured context size and output length. Each returns whether it changed the
// body; only a JSON object is ever edited. Callers that apply several apply them
// in the order stream usage, output length, context size.
#include <cstdint>
#include <optional>

#include "platform/json/json_value.hpp"

namespace zurera {

bool ensure_stream_usage_option(Json& body);

// What ensure_stream_usage_option put into a body: nothing, "include_usage"
// inside the client's own "stream_options", or "stream_options" itself.
enum class AddedUsageOption { none, include_usage, stream_options };

// ensure_stream_usage_option, telling what it put in.
AddedUsageOption add_stream_usage_option(Json& body);
// Takes out of the body again what add_stream_usage_option put in; true when
// there was something to take out.
bool remove_added_usage_option(Json& body, AddedUsageOption added);

bool apply_default_num_ctx(Json& body, std::optional<std::uint64_t> default_value);
bool apply_default_num_predict(Json& body, std::optional<std::uint64_t> default_value);

}  // namespace zurera
