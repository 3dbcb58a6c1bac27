// Fuzzes the proxy's streamed-reply converters on an upstream reply of any
// shape: the event-stream relay's line side (the rewrite and, for
// /v1/responses, the Responses event shaper) and the event stream to Ollama
// NDJSON conversion. However the reply is cut into pieces the output is the
// same; no event line holds a line feed; until the first chat event no end
// marker and no data line that is no JSON goes out; every NDJSON line is one
// JSON object; and the error line and error event carry their text as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_compat/stream_lines.hpp"
#include "llm_proxy/stream_relay.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "peer/fuzz/fuzz_check.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_scan.hpp"

namespace {

using zurera::Json;

zurera::IdClock fixed_ids() {
  return {[] { return std::string(32, 'a'); }, [] { return std::uint64_t{1700000000}; }};
}

// What a client can read of an event line that went out before any chat event.
bool readable_before_an_event(std::string_view line) {
  const auto payload = zurera::chunk_payload(line);
  return !payload || (*payload != "[DONE]" && zurera::is_json_text(*payload));
}

// The relay's lines as the relays run it: the source's lines, then (only when
// a chat event came) the closing lines.
std::vector<std::string> relay_lines(std::string_view body, bool responses, bool tools, std::size_t piece) {
  zurera::RelaySettings settings;
  settings.responses_mode = responses;
  settings.has_tools = tools;
  settings.source = fixed_ids();
  zurera::RelayLines lines(settings);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) lines.feed(body.substr(at, piece), out);
  lines.end_source(out);
  if (lines.saw_chat_event()) {
    lines.finish(out);
  } else if (!responses) {
    for (const std::string& line : out) check(readable_before_an_event(line));
  }
  return out;
}

// The NDJSON lines, then the converter's error after a NUL (which the lines,
// being written JSON, never hold), so that two cuttings compare in one string.
std::string ollama_lines(std::string_view body, std::string_view model, std::size_t piece) {
  zurera::SseToOllamaChat converter(model);
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) converter.feed(body.substr(at, piece), out);
  converter.finish(out);
  if (converter.error()) out += '\0' + *converter.error();
  return out;
}

void check_ndjson(std::string_view text) {
  check(!text.empty() && text.back() == '\n');
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const auto value = zurera::parse_json_value(text.substr(0, end));
    check(value && value->is_object());
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool responses = (flags & 1) != 0;
  const bool tools = (flags & 2) != 0;
  const std::size_t piece = 1 + (flags >> 2);

  const auto whole = relay_lines(body, responses, tools, body.size() + 1);
  check(whole == relay_lines(body, responses, tools, piece));
  for (const std::string& line : whole) check(line.find('\n') == std::string::npos);

  // The model name is the first line of the body, as a client could send it.
  const std::string_view model = body.substr(0, body.find('\n'));
  if (zurera::platform::core::is_valid_utf8(model)) {
    const std::string converted = ollama_lines(body, model, body.size() + 1);
    check(converted == ollama_lines(body, model, piece));
    // A stream that carried no event converts to nothing but its error.
    const std::string_view lines = std::string_view(converted).substr(0, converted.find('\0'));
    if (lines.empty()) {
      check(converted.size() > 1);
    } else {
      check_ndjson(lines);
    }
  }

  if (zurera::platform::core::is_valid_utf8(body)) {
    const std::string error = zurera::ndjson_error_line(body);
    check_ndjson(error);
    const auto line = zurera::parse_json_value(std::string_view(error).substr(0, error.size() - 1));
    check(line && (*line)["error"] == body);
    const std::string event = zurera::remote_error_event(body);
    check(event.starts_with("data: ") && event.find('\n') == std::string::npos);
    check(zurera::parse_json_value(std::string_view(event).substr(6)).has_value());
  }
  return 0;
}
