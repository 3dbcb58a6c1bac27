#pragma once
// Broken attached servers, as the failure tests of both roads (the local port
// and a provider's) play them: a reply cut short inside an event, one that
// goes silent after an event, one that is not JSON, and a stream cut after
// three events; and how a client reads the error that ends a streamed body.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "peer/tests/fakes/fake_http_server.hpp"

namespace zurera::test {

struct UpstreamFault {
  const char* name;
  // The reply of each kind of server: pieces (their texts by the word maker),
  // how it ends, or a whole body that is not JSON.
  int words;
  bool half_a_word;  // the last piece stops inside an event
  bool cut;
  bool hang;
  bool not_json;
};

inline constexpr UpstreamFault kUpstreamFaults[] = {
    {"cut inside an event", 1, true, true, false, false},
    {"silent after an event", 1, false, false, true, false},
    {"not JSON", 0, false, false, false, true},
    {"cut after three events", 3, false, true, false, false},
};

inline constexpr std::string_view kCutReplyPrefix = "Failed to read LLM response: read: ";
inline constexpr std::string_view kNotJsonReplyText =
    "LLM server reply is not JSON: unexpected character at byte 2";

// Three words as the server of each kind streams them.
inline std::string sse_word(int i) {
  return R"(data: {"choices":[{"delta":{"content":"w)" + std::to_string(i) +
         R"( "},"index":0}],"id":"c1"})"
         "\n\n";
}
inline std::string ndjson_word(int i) {
  return R"({"done":false,"model":"llama-local","response":"w)" + std::to_string(i) +
         R"( "})"
         "\n";
}

inline FakeReply broken_reply(const UpstreamFault& fault, bool ndjson) {
  if (fault.not_json) return FakeReply::text(200, "{this is not json", "application/json");
  std::vector<FakePiece> pieces;
  for (int i = 0; i < fault.words; ++i) pieces.push_back({ndjson ? ndjson_word(i) : sse_word(i)});
  if (fault.half_a_word) pieces.push_back({(ndjson ? ndjson_word(9) : sse_word(9)).substr(0, 20)});
  auto reply =
      FakeReply::chunked(200, ndjson ? "application/x-ndjson" : "text/event-stream", std::move(pieces));
  reply.cut = fault.cut;
  reply.hang = fault.hang;
  return reply;
}

// The text of the error event or line that ends a streamed body; empty when
// its last line is none.
inline std::string closing_error(const std::string& body, bool ndjson) {
  std::string_view rest = body;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::string_view line = rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1);
  if (!ndjson) {
    if (!line.starts_with("data: ")) return "";
    line.remove_prefix(6);
  }
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  return value.is_object() && value.contains("error") && value["error"].is_string()
             ? value["error"].get<std::string>()
             : "";
}

}  // namespace zurera::test
