#include "llm_proxy/ndjson_relay.hpp"

#include "agent_compat/stream_pipeline.hpp"
#include "llm_backend/utf8_chunks.hpp"
#include "llm_proxy/proxy_error.hpp"
#include "llm_registry/ollama_chunks.hpp"
#include "network/proxy_limits.hpp"
#include "platform/core/console.hpp"
#include "platform/core/text.hpp"

namespace zurera {

namespace asio = boost::asio;
namespace http = platform::http;
namespace console = platform::core::console;

namespace {

// A broken upstream (cut, silent past the idle time-out, a line too long): an
// error line that says why, then the cut, so that no client takes the reply
// for whole. `mid_line`: what was passed on stops inside a line.
asio::awaitable<void> cut_with_error_line(http::StreamWriter& writer, const std::string& why,
                                          bool mid_line = false) {
  std::string line = mid_line ? "\n" : "";
  line += ndjson_error_line(why);
  co_await writer.write(line);
  writer.abort();
}

struct ConvertRelay {
  ConvertRelay(http::ClientStream s, std::string_view model, UsageSink u)
      : upstream(std::move(s)), lines(model), record_usage(std::move(u)) {}
  http::ClientStream upstream;
  SseToOllamaChat lines;
  UsageSink record_usage;
  Utf8ChunkJoiner joiner;
  std::string out;
  bool ended = false;  // the final line is written
};

// The converter's error (a line too long, no event at all) after `out`, then the cut.
asio::awaitable<void> cut_converted_reply(ConvertRelay& relay, http::StreamWriter& writer) {
  relay.out += ndjson_error_line(*relay.lines.error());
  co_await writer.write(relay.out);
  writer.abort();
}

// The final line after `out`, then the usage. False when the client left
// first, or when the stream carried no event: no answer, so it is cut after
// an error line and leaves no usage.
asio::awaitable<bool> end_converted_reply(ConvertRelay& relay, http::StreamWriter& writer) {
  relay.lines.finish(relay.out);
  relay.ended = true;
  if (relay.lines.error()) {
    co_await cut_converted_reply(relay, writer);
    co_return false;
  }
  const bool sent = co_await writer.write(relay.out);
  if (!sent) co_return false;
  if (relay.record_usage) relay.record_usage(relay.lines.usage().value_or(TokenUsage{}));
  co_return true;
}

asio::awaitable<void> run_convert_relay(std::shared_ptr<ConvertRelay> relay, http::StreamWriter& writer) {
  for (;;) {
    auto piece = co_await relay->upstream.next_chunk();
    if (!piece) {
      // After the end marker the client has its whole reply already.
      if (!relay->ended) co_await cut_with_error_line(writer, backend_read_error(piece.error()).message);
      co_return;
    }
    if (!piece->has_value()) break;
    // What follows the end marker is read but not relayed, so that the
    // connection to the server can be used again.
    if (relay->ended) continue;
    relay->out.clear();
    relay->lines.feed(platform::core::lossy_utf8(relay->joiner.push(**piece)), relay->out);
    if (relay->lines.error()) {
      co_await cut_converted_reply(*relay, writer);
      co_return;
    }
    if (relay->lines.done()) {
      const bool ended = co_await end_converted_reply(*relay, writer);
      if (!ended) co_return;
      continue;
    }
    if (relay->out.empty()) continue;
    const bool sent = co_await writer.write(relay->out);
    if (!sent) co_return;
  }
  if (relay->ended) co_return;
  relay->out.clear();
  relay->lines.feed(platform::core::lossy_utf8(relay->joiner.finish()), relay->out);
  co_await end_converted_reply(*relay, writer);
}

// Whether some line of the text is one JSON value (the first one usually is).
bool has_json_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (parse_json_value(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

struct NativeRelay {
  NativeRelay(http::ClientStream s, UsageSink u) : upstream(std::move(s)), record_usage(std::move(u)) {}
  http::ClientStream upstream;
  UsageSink record_usage;
  StreamUsageBuffer usage_text;
  std::optional<TokenUsage> usage;
  std::size_t line_bytes = 0;  // of the unfinished last line passed on
};

asio::awaitable<void> run_native_relay(std::shared_ptr<NativeRelay> relay, http::StreamWriter& writer) {
  for (;;) {
    auto piece = co_await relay->upstream.next_chunk();
    if (!piece) {
      co_await cut_with_error_line(writer, backend_read_error(piece.error()).message, relay->line_bytes != 0);
      co_return;
    }
    if (!piece->has_value()) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;
    // The bytes pass on as they came; only the length of the open line is
    // kept, from the last line feed of the piece.
    const std::size_t line_end = bytes.rfind('\n');
    relay->line_bytes =
        line_end == std::string::npos ? relay->line_bytes + bytes.size() : bytes.size() - line_end - 1;
    if (relay->line_bytes > kMaxSseLineBytes) {
      co_await cut_with_error_line(writer, line_too_long_text(kMaxSseLineBytes), true);
      co_return;
    }
    if (auto found = scan_stream_chunk_usage(relay->usage_text, platform::core::lossy_utf8(bytes))) {
      relay->usage = found;
    }
    const bool sent = co_await writer.write(bytes);
    if (!sent) co_return;
  }
  // Not one JSON line in the whole reply: no answer, though it ended properly.
  if (!has_json_line(relay->usage_text.text())) {
    co_await cut_with_error_line(writer, std::string(kNoJsonLinesText), relay->line_bytes != 0);
    co_return;
  }
  if (relay->record_usage) relay->record_usage(relay->usage.value_or(TokenUsage{}));
}

struct RemoteNativeRelay {
  RemoteNativeRelay(ProxyReplyReceiver r, std::string m, std::chrono::milliseconds t)
      : receiver(std::move(r)), model(std::move(m)), idle_timeout(t) {}
  ProxyReplyReceiver receiver;
  std::string model;
  std::chrono::milliseconds idle_timeout;
  bool mid_line = false;  // the text passed on so far stops inside a line
};

asio::awaitable<void> run_remote_native_relay(std::shared_ptr<RemoteNativeRelay> relay,
                                              http::StreamWriter& writer) {
  console::out_later("📡 Waiting for remote peer response chunks for model '" + relay->model + "'...");
  bool first = true;
  for (;;) {
    auto next = co_await relay->receiver.receive(relay->idle_timeout);
    if (next.outcome == ProxyReplyWait::Outcome::ended) break;
    const bool timed_out = next.outcome == ProxyReplyWait::Outcome::timed_out;
    if (timed_out || next.item.kind == ProxyReplyItem::Kind::error) {
      const std::string failure =
          timed_out ? std::string(kRemoteReplyTimeoutText) : std::move(next.item.text);
      if (!timed_out) console::out_later("❌ Error received from remote peer: " + failure);
      std::string line = relay->mid_line ? "\n" : "";
      line += ndjson_error_line(failure);
      co_await writer.write(line);
      break;
    }
    const std::string& text = next.item.text;
    if (text.empty()) continue;
    if (first) {
      console::out_later("✅ Received first response chunk from remote peer");
      first = false;
    }
    relay->mid_line = text.back() != '\n';
    const bool sent = co_await writer.write(text);
    if (!sent) co_return;
  }
  // Nothing more will be read: a serving side that still sends finds out.
  relay->receiver = ProxyReplyReceiver();
  console::out_later("🏁 Finished streaming response from remote peer");
}

}  // namespace

http::StreamProducer relay_sse_as_ollama_chat(http::ClientStream upstream, std::string model,
                                              UsageSink record_usage) {
  auto relay = std::make_shared<ConvertRelay>(std::move(upstream), model, std::move(record_usage));
  return [relay](http::StreamWriter& writer) { return run_convert_relay(relay, writer); };
}

http::StreamProducer relay_native_stream(http::ClientStream upstream, UsageSink record_usage) {
  auto relay = std::make_shared<NativeRelay>(std::move(upstream), std::move(record_usage));
  return [relay](http::StreamWriter& writer) { return run_native_relay(relay, writer); };
}

http::StreamProducer relay_native_remote_stream(ProxyReplyReceiver receiver, std::string model,
                                                std::chrono::milliseconds idle_timeout) {
  auto relay = std::make_shared<RemoteNativeRelay>(std::move(receiver), std::move(model), idle_timeout);
  return [relay](http::StreamWriter& writer) { return run_remote_native_relay(relay, writer); };
}

}  // namespace zurera
