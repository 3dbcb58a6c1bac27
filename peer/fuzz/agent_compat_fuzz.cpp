// Fuzzes the text tool-call detector, the JSON scanner and the streamed reply
// rewrite. Besides crashes it checks that the scanner agrees with the JSON reader
// and with the one-pass document reader,
// that the chunk facts match the parsed value, and that the rewrite gives the same
// lines however the stream is cut into pieces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_compat/stream_pipeline.hpp"
#include "agent_compat/tool_call_detect.hpp"
#include "peer/fuzz/fuzz_check.hpp"
#include "platform/json/json_scan.hpp"
#include "platform/json/json_value.hpp"

namespace {

using zurera::Json;
using zurera::JsonSlot;

zurera::IdClock fixed_ids() {
  return {[] { return std::string(32, '0'); }, [] { return std::uint64_t{1}; }};
}

std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (c == '"' && !escaped) in_string = false;
      escaped = c == '\\' && !escaped;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

JsonSlot slot_of(const Json* value) {
  if (value == nullptr) return JsonSlot::absent;
  return value->is_string() ? JsonSlot::text : JsonSlot::other;
}

// The chunk facts read from the parsed value, the plain way.
void check_facts(std::string_view text, const Json& value) {
  zurera::StreamChunkFacts facts;
  check(zurera::scan_stream_chunk(text, facts));
  std::string scratch;
  const Json* id = zurera::json_member(value, "id");
  check(facts.id == slot_of(id));
  if (facts.id == JsonSlot::text)
    check(zurera::decoded_view(facts.id_text, scratch) == id->get<std::string>());
  const Json* created = zurera::json_member(value, "created");
  check(facts.created_is_u64 == (created != nullptr && created->is_number_unsigned()));
  const Json* choices = zurera::json_member(value, "choices");
  const bool non_empty = choices != nullptr && choices->is_array() && !choices->empty();
  check(facts.choices_non_empty == non_empty);
  const Json* first = non_empty ? &choices->front() : nullptr;
  const Json* delta = first ? zurera::json_member(*first, "delta") : nullptr;
  const bool has_delta = delta != nullptr && delta->is_object();
  check(facts.has_delta == has_delta);
  if (first != nullptr && first->is_object()) {
    const Json* finish = zurera::json_member(*first, "finish_reason");
    check(facts.finish_reason == slot_of(finish));
    if (facts.finish_reason == JsonSlot::text) {
      check(zurera::decoded_view(facts.finish_reason_text, scratch) == finish->get<std::string>());
    }
  }
  if (has_delta) {
    const Json* calls = zurera::json_member(*delta, "tool_calls");
    check(facts.delta_tool_calls_non_empty == (calls != nullptr && calls->is_array() && !calls->empty()));
    const Json* content = zurera::json_member(*delta, "content");
    check(facts.content == slot_of(content));
    if (facts.content == JsonSlot::text) {
      check(zurera::decoded_view(facts.content_text, scratch) == content->get<std::string>());
    }
  }
}

std::vector<std::string> run_stream(std::string_view body, bool tools, bool responses, std::size_t piece) {
  zurera::AgentStreamState state;
  state.text_tool_detection = tools;
  state.responses_mode = responses;
  state.held_text_limit = 4096;
  state.source = fixed_ids();
  zurera::AgentStreamPipeline pipeline(std::move(state));
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) pipeline.feed(body.substr(at, piece), out);
  pipeline.finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Scanner and reader agree. The reader also takes a byte-order mark and stops at
  // a NUL byte as if the text ended there; the scanner refuses both, and deep nesting.
  const bool scanned = zurera::is_json_text(text);
  const Json parsed = Json::parse(text, nullptr, false);
  if (text.find('\0') != std::string_view::npos) {
    check(!scanned);
  } else if (!text.starts_with("\xef\xbb\xbf") && depth_of(text) <= zurera::kMaxJsonDepth) {
    check(scanned == !parsed.is_discarded());
  }
  if (scanned) check_facts(text, parsed);
  // The one-pass document reader accepts exactly what the scanner accepts.
  const auto document = zurera::parse_json_document(text);
  check(document.has_value() == scanned);
  if (document) check(*document == parsed);

  // The detector never fails and gives well-formed entries.
  if (const auto calls = zurera::detect_text_tool_calls(text, fixed_ids())) {
    check(calls->is_array() && !calls->empty());
    for (const Json& call : *calls) {
      check(call["function"]["arguments"].is_string() && call["function"]["name"].is_string());
      check(call["type"] == "function" && call["index"].is_number_unsigned());
    }
  }

  // The stream rewrite gives the same lines whole and in pieces, and never a line
  // with a line feed in it.
  const bool tools = (flags & 1) != 0;
  const bool responses = (flags & 2) != 0;
  const std::size_t piece = 1 + (flags >> 2);
  const auto whole = run_stream(text, tools, responses, text.size() + 1);
  const auto pieces = run_stream(text, tools, responses, piece);
  check(whole == pieces);
  for (const std::string& line : whole) check(line.find('\n') == std::string::npos);
  return 0;
}
