#include "agent_compat/stream_rewrite.hpp"

#include "agent_compat/stream_events.hpp"
#include "agent_compat/stream_lines.hpp"
#include "agent_compat/tool_call_detect.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_scan.hpp"

namespace zurera {
namespace {

std::string normalized_line(std::string_view payload) {
  std::string line;
  line.reserve(6 + payload.size());
  line.append("data: ").append(payload);
  return line;
}

void capture_upstream_values(AgentStreamState& state, const StreamChunkFacts& facts) {
  if (state.captured_id) return;
  if (facts.id == JsonSlot::text) {
    state.captured_id.emplace();
    append_decoded(facts.id_text, *state.captured_id);
  }
  if (facts.model == JsonSlot::text) {
    state.captured_model.emplace();
    append_decoded(facts.model_text, *state.captured_model);
  }
  if (facts.created_is_u64) state.captured_created = facts.created;
}

void push_chunk(const AgentStreamState& state, std::vector<std::string>& out, Json delta,
                Json finish_reason = nullptr) {
  out.push_back(data_line(
      make_chat_chunk(state, Json::array({stream_choice(std::move(delta), std::move(finish_reason))}))));
}

// Past the size limit the held text is no longer a tool-call candidate: it goes out
// as ordinary content, followed by the finish reason of the chunk that overflowed it.
void release_oversized_hold(AgentStreamState& state, const StreamChunkFacts& facts,
                            std::vector<std::string>& out) {
  if (state.held_text.size() <= state.held_text_limit) return;
  state.holding = false;
  std::string text = std::move(state.held_text);
  state.held_text.clear();
  state.response_debug = AgentResponseDebug{false, false, std::nullopt, make_content_preview(text)};
  push_chunk(state, out, {{"content", std::move(text)}});
  if (facts.finish_reason == JsonSlot::text) {
    std::string finish;
    append_decoded(facts.finish_reason_text, finish);
    state.response_debug->finish_reason = finish;
    push_chunk(state, out, Json::object(), std::move(finish));
  }
}

// The whole chunk written anew, its members in key order.
std::string rewritten_chunk(std::string_view payload) {
  return data_line(Json::parse(payload, nullptr, /*allow_exceptions=*/false));
}

bool is_stop_or_length(const StreamChunkFacts& facts) {
  return facts.finish_reason == JsonSlot::text && (json_string_equals(facts.finish_reason_text, "stop") ||
                                                   json_string_equals(facts.finish_reason_text, "length"));
}

}  // namespace

void rewrite_agent_stream_line(AgentStreamState& state, std::string_view line,
                               std::vector<std::string>& out) {
  const std::string_view trimmed = platform::core::trim_unicode(line);
  if (trimmed.empty()) {
    out.emplace_back(line);
    return;
  }
  const auto payload =
      trimmed == "[DONE]" ? std::optional<std::string_view>("[DONE]") : chunk_payload(trimmed);
  if (!payload) {
    out.emplace_back(line);
    return;
  }
  if (*payload == "[DONE]") {
    flush_agent_stream_end(state, out);
    out.emplace_back(kDoneLine);
    return;
  }

  StreamChunkFacts facts;
  if (!scan_stream_chunk(*payload, facts)) {
    // A line that only looked like a raw JSON chunk is no event: it goes on as it came.
    if (trimmed.starts_with('{')) {
      out.emplace_back(line);
    } else {
      out.push_back(normalized_line(*payload));
    }
    return;
  }
  capture_upstream_values(state, facts);
  if (!facts.choices_non_empty) {
    out.push_back(normalized_line(*payload));
    return;
  }

  if (facts.has_delta && facts.delta_tool_calls_non_empty) {
    AgentResponseDebug debug{true, false, std::nullopt, std::nullopt};
    if (facts.finish_reason == JsonSlot::text) {
      debug.finish_reason.emplace();
      append_decoded(facts.finish_reason_text, *debug.finish_reason);
    }
    state.response_debug = std::move(debug);
    out.push_back(rewritten_chunk(*payload));
    return;
  }

  if (facts.has_delta && facts.content == JsonSlot::text && !facts.content_text.raw.empty() &&
      state.text_tool_detection) {
    const std::string_view content = decoded_view(facts.content_text, state.scratch);
    if (state.holding) {
      state.held_text.append(content);
      release_oversized_hold(state, facts, out);
      return;
    }
    if (platform::core::trim_unicode_start(content).starts_with('{')) {
      state.holding = true;
      state.held_text.append(content);
      release_oversized_hold(state, facts, out);
      return;
    }
    if (const std::size_t brace = content.find('{'); brace != std::string_view::npos) {
      state.holding = true;
      state.held_text.append(content.substr(brace));
      Json chunk = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
      chunk["choices"][0]["delta"] = Json{{"content", std::string(content.substr(0, brace))}};
      out.push_back(data_line(chunk));
      release_oversized_hold(state, facts, out);
      return;
    }
  }

  if (state.holding && is_stop_or_length(facts)) {
    resolve_held_text(state, out);
    return;
  }
  out.push_back(normalized_line(*payload));
}

std::vector<std::string> rewrite_agent_stream_line(AgentStreamState& state, std::string_view line) {
  std::vector<std::string> out;
  rewrite_agent_stream_line(state, line, out);
  return out;
}

void resolve_held_text(AgentStreamState& state, std::vector<std::string>& out) {
  state.holding = false;
  if (auto calls = detect_text_tool_calls(state.held_text, state.source)) {
    state.response_debug =
        AgentResponseDebug{true, true, "tool_calls", make_content_preview(state.held_text)};
    state.held_text.clear();
    emit_stream_tool_calls(state, *calls, out);
    return;
  }
  std::string text = std::move(state.held_text);
  state.held_text.clear();
  state.response_debug = AgentResponseDebug{false, false, "stop", make_content_preview(text)};
  push_chunk(state, out, {{"content", std::move(text)}});
  push_chunk(state, out, Json::object(), "stop");
}

void flush_agent_stream_end(AgentStreamState& state, std::vector<std::string>& out) {
  // Same as rewriting the line data: {"choices":[{"delta":{},"finish_reason":"stop"}]},
  // which captures nothing and ends the hold-back through its "stop".
  if (!state.holding || state.held_text.empty()) return;
  resolve_held_text(state, out);
}

std::vector<std::string> flush_agent_stream_end(AgentStreamState& state) {
  std::vector<std::string> out;
  flush_agent_stream_end(state, out);
  return out;
}

}  // namespace zurera
