#pragma once
// The per-stream state of the streamed reply rewrite, owned by one relay.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent_compat/debug_records.hpp"
#include "agent_compat/id_clock.hpp"

namespace zurera {

// Reply text held back while it may be a tool call never grows past this: beyond
// it the held text goes out as ordinary content.
inline constexpr std::size_t kMaxHeldTextBytes = 8 * 1024 * 1024;
// An unfinished line never grows past this: a source that sends more without
// a line end is refused (the pipeline stops and says why). One event of a
// streamed reply is far smaller; a whole reply is read up to 64 MiB.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

struct AgentStreamState {
  // Creation time, id and model taken from the upstream chunks (frozen once an id is seen).
  std::optional<std::uint64_t> captured_created;
  std::optional<std::string> captured_id;
  std::optional<std::string> captured_model;
  // Content held back while it may be a tool call.
  std::string held_text;
  // Debug values of this stream; absent when nothing happened worth recording.
  std::optional<AgentResponseDebug> response_debug;
  bool holding = false;
  // The request came in on /v1/responses.
  bool responses_mode = false;
  // The normalised request offered at least one tool.
  bool text_tool_detection = false;

  std::size_t held_text_limit = kMaxHeldTextBytes;
  IdClock source = system_id_clock();
  // Decoding buffer reused from line to line.
  std::string scratch;
};

}  // namespace zurera
