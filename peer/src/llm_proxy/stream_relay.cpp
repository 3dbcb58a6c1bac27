#include "llm_proxy/stream_relay.hpp"

#include <algorithm>

#include "agent_compat/stream_events.hpp"
#include "agent_compat/stream_lines.hpp"
#include "llm_backend/utf8_chunks.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "platform/core/text.hpp"
#include "platform/json/json_scan.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

AgentStreamState stream_state(const RelaySettings& settings) {
  AgentStreamState state;
  state.responses_mode = settings.responses_mode;
  state.text_tool_detection = settings.has_tools;
  state.source = settings.source;
  return state;
}

// What both relays share: the settings, the line side and the event writer.
struct RelayCore {
  explicit RelayCore(RelaySettings s) : settings(std::move(s)), lines(settings) {}
  RelaySettings settings;
  RelayLines lines;
  EventSender sender;
};

// The end of a relay: the closing lines (after `out`, which may hold the last
// source lines), then the reply's debug record. False when the client left first.
asio::awaitable<bool> end_relay(RelayCore& core, http::StreamWriter& writer, std::vector<std::string>& out) {
  core.lines.finish(out);
  const bool sent = co_await core.sender.send(writer, out);
  if (!sent) co_return false;
  if (const auto record = core.lines.take_response_debug()) {
    store_response_debug(core.settings.debug.get(), *record);
  }
  co_return true;
}

struct LocalRelay : RelayCore {
  LocalRelay(http::ClientStream s, RelaySettings r, UsageSink u)
      : RelayCore(std::move(r)), upstream(std::move(s)), record_usage(std::move(u)) {}
  http::ClientStream upstream;
  UsageSink record_usage;
  Utf8ChunkJoiner joiner;
  StreamUsageBuffer usage_text;
  std::optional<TokenUsage> usage;
};

struct RemoteRelay : RelayCore {
  RemoteRelay(ProxyReplyReceiver r, RelaySettings s, std::chrono::milliseconds t)
      : RelayCore(std::move(s)), receiver(std::move(r)), idle_timeout(t) {}
  ProxyReplyReceiver receiver;
  std::chrono::milliseconds idle_timeout;
};

// Decoded text of the source goes to the usage scan and the line pipeline.
void take_local_text(LocalRelay& relay, std::string_view bytes, std::vector<std::string>& out) {
  if (bytes.empty()) return;
  const std::string text = platform::core::lossy_utf8(bytes);
  if (auto found = scan_stream_chunk_usage(relay.usage_text, text)) relay.usage = found;
  relay.lines.feed(text, out);
}

// The server's stream failed: an event says why, then the reply is cut short
// (no closing lines, no end marker), so that no client takes it for whole.
asio::awaitable<void> cut_local_relay(LocalRelay& relay, http::StreamWriter& writer, const std::string& why) {
  const std::vector<std::string> event = {remote_error_event(why)};
  co_await relay.sender.send(writer, event);
  writer.abort();
}

asio::awaitable<void> run_local_relay(std::shared_ptr<LocalRelay> relay, http::StreamWriter& writer) {
  std::vector<std::string> out;
  for (;;) {
    auto piece = co_await relay->upstream.next_chunk();
    if (!piece) {
      co_await cut_local_relay(*relay, writer, backend_read_error(piece.error()).message);
      co_return;
    }
    if (!piece->has_value()) break;
    out.clear();
    const std::string whole = relay->joiner.push(**piece);
    take_local_text(*relay, whole, out);
    const bool sent = co_await relay->sender.send(writer, out);
    if (!sent) co_return;
    if (relay->lines.error()) {
      co_await cut_local_relay(*relay, writer, *relay->lines.error());
      co_return;
    }
  }
  out.clear();
  const std::string rest = relay->joiner.finish();
  take_local_text(*relay, rest, out);
  if (relay->lines.error()) {
    co_await cut_local_relay(*relay, writer, *relay->lines.error());
    co_return;
  }
  relay->lines.end_source(out);
  // Not one chat event in the whole reply (a body that is no event stream, or
  // data lines that hold none): no answer, though the server ended it properly.
  if (!relay->lines.saw_chat_event()) {
    const bool sent = co_await relay->sender.send(writer, out);
    if (sent) co_await cut_local_relay(*relay, writer, std::string(kNoEventsText));
    co_return;
  }
  const bool ended = co_await end_relay(*relay, writer, out);
  if (!ended) co_return;
  if (relay->record_usage) relay->record_usage(relay->usage.value_or(TokenUsage{}));
}

asio::awaitable<void> run_remote_relay(std::shared_ptr<RemoteRelay> relay, http::StreamWriter& writer) {
  std::vector<std::string> out;
  bool failed = false;  // an error event is out
  for (;;) {
    out.clear();
    auto next = co_await relay->receiver.receive(relay->idle_timeout);
    if (next.outcome == ProxyReplyWait::Outcome::ended) break;
    if (next.outcome == ProxyReplyWait::Outcome::timed_out) {
      out.push_back(remote_error_event(kRemoteReplyTimeoutText));
      const bool sent = co_await relay->sender.send(writer, out);
      if (!sent) co_return;
      failed = true;
      break;
    }
    if (next.item.kind == ProxyReplyItem::Kind::error) {
      out.push_back(remote_error_event(next.item.text));
      failed = true;
    } else {
      relay->lines.feed(next.item.text, out);
      // A line past the bound: nothing after it can be read as events.
      if (relay->lines.error()) {
        out.push_back(remote_error_event(*relay->lines.error()));
        failed = true;
      }
    }
    const bool sent = co_await relay->sender.send(writer, out);
    if (!sent) co_return;
    if (relay->lines.error()) break;
  }
  // Nothing more will be read: let a serving side that still sends find out.
  relay->receiver = ProxyReplyReceiver();
  out.clear();
  if (!failed) relay->lines.end_source(out);
  // No chat event came: no answer, so no end marker; an error event says why
  // (the peer's own when it sent one).
  if (!relay->lines.saw_chat_event()) {
    if (!failed) out.push_back(remote_error_event(kNoEventsText));
    co_await relay->sender.send(writer, out);
    co_return;
  }
  co_await end_relay(*relay, writer, out);
}

}  // namespace

RelayLines::RelayLines(const RelaySettings& settings) : pipeline_(stream_state(settings)) {
  if (settings.responses_mode) shaper_.emplace(settings.source);
}

void RelayLines::shape(std::vector<std::string>& out, std::size_t first) {
  if (!shaper_) return;
  scratch_.assign(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(out.end()));
  out.resize(first);
  for (const std::string& line : scratch_) shaper_->feed(line, out);
  scratch_.clear();
}

// Until the first chat event, what no client can read goes no further: a data
// line that is no JSON, and an end marker (held, and sent at the end should
// an event still come). Every other line goes on as it came.
void RelayLines::judge(std::vector<std::string>& out, std::size_t first) {
  std::size_t kept = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (!saw_chat_event_) {
      const auto payload = chunk_payload(out[i]);
      if (payload && is_chat_event_payload(*payload)) {
        saw_chat_event_ = true;
      } else if (payload && *payload == "[DONE]") {
        held_done_ = true;
        continue;
      } else if (payload && !is_json_text(*payload)) {
        continue;
      }
    }
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
}

void RelayLines::feed(std::string_view text, std::vector<std::string>& out) {
  const std::size_t first = out.size();
  pipeline_.feed(text, out);
  judge(out, first);
  shape(out, first);
}

void RelayLines::end_source(std::vector<std::string>& out) {
  const std::size_t first = out.size();
  pipeline_.end_last_line(out);
  judge(out, first);
  shape(out, first);
}

void RelayLines::finish(std::vector<std::string>& out) {
  const std::size_t first = out.size();
  pipeline_.finish(out);
  judge(out, first);
  // An end marker held back before the first event ends the stream now.
  if (held_done_ && std::none_of(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                                 [](const std::string& line) { return line == kDoneLine; }))
    out.emplace_back(kDoneLine);
  shape(out, first);
}

asio::awaitable<bool> EventSender::send(http::StreamWriter& writer, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    event_.assign(line).append("\n\n");
    const bool written = co_await writer.write(event_);
    if (!written) co_return false;
  }
  co_return true;
}

std::string remote_error_event(std::string_view text) {
  return data_line(Json{{"error", std::string(text)}});
}

http::StreamProducer relay_local_stream(http::ClientStream upstream, RelaySettings settings,
                                        UsageSink record_usage) {
  auto relay =
      std::make_shared<LocalRelay>(std::move(upstream), std::move(settings), std::move(record_usage));
  return [relay](http::StreamWriter& writer) { return run_local_relay(relay, writer); };
}

http::StreamProducer relay_remote_stream(ProxyReplyReceiver receiver, RelaySettings settings,
                                         std::chrono::milliseconds idle_timeout) {
  auto relay = std::make_shared<RemoteRelay>(std::move(receiver), std::move(settings), idle_timeout);
  return [relay](http::StreamWriter& writer) { return run_remote_relay(relay, writer); };
}

}  // namespace zurera
